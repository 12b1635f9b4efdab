// One phone connection of the Link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace marovek {
class FdSource;
}

namespace marovek::link {

struct Client {
  Client(int fd, std::string address) : fd(fd), address(std::move(address)) {}

  int fd;
  std::string address;  // the peer's numeric host text as the system writes it
  std::string bare;     // the address as connections of one address are counted (bareIp)
  std::optional<std::string> id;
  std::string name;
  bool trusted = false;    // admitted on this connection
  bool asked = false;      // a pairAsk went out
  bool requested = false;  // the phone sent pairRequest
  bool standby = false;
  std::optional<std::string> nonce;  // the outstanding key challenge
  std::optional<std::string> token;  // the session token of this admission
  std::string buf;                   // received bytes not yet cut into frames
  std::string out;                   // whole frames being sent, from outPos on
  size_t outPos = 0;
  // Long lists travel behind everything else: their frames wait in `bulk` (numbered by the
  // core, shared by the phones they are for) and go one at a time when nothing else is
  // waiting. While one of them is in `out` (bulkNow, its number), other frames wait in `later`.
  std::deque<std::pair<std::shared_ptr<const std::string>, int64_t>> bulk;
  size_t bulkBytes = 0;
  int64_t bulkNow = 0;
  int64_t bulkGiven = 0;  // the number of the last list frame queued here
  int64_t bulkTook = 0;   // the number last reported to the core as taken by this phone
  std::string later;
  double stalledAt = 0;  // monotonic time since which queued bytes have not moved; 0: moving
  std::shared_ptr<FdSource> reader;
  std::shared_ptr<FdSource> writer;
  bool writing = false;  // the writer is resumed
  bool closed = false;
  bool heard = false;  // some of its bytes have come
  // Taken while its address held all it may: it holds no place of the address until its first
  // bytes come, and then takes one.
  bool waiting = false;
  int hellos = 0;      // hellos of this connection while not admitted
  int challenges = 0;  // key challenges sent on this connection
  // Until admitted: when (monotonic ms) the connection must have sent its pairHello or
  // answered its challenge; 0 while it waits for the user's decision.
  double deadline = 0;
  // Until admitted: since when (monotonic ms) `buf` holds the start of a frame; 0 for none.
  double partSince = 0;

  size_t queued() const { return out.size() - outPos + later.size() + bulkBytes; }
  // The lowest list frame number not yet handed to the socket whole; 0 for none.
  int64_t bulkLow() const { return bulkNow ? bulkNow : bulk.empty() ? 0 : bulk.front().second; }
  // Every list frame queued here up to this number has gone to the socket whole.
  int64_t bulkTaken() const { return bulkLow() ? bulkLow() - 1 : bulkGiven; }
};

}  // namespace marovek::link
