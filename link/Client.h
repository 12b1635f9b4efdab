// One phone connection of the Link.
#pragma once

#include <cstddef>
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
  std::optional<std::string> id;
  std::string name;
  bool trusted = false;    // admitted on this connection
  bool asked = false;      // a pairAsk went out
  bool requested = false;  // the phone sent pairRequest
  bool standby = false;
  std::optional<std::string> nonce;  // the outstanding key challenge
  std::optional<std::string> token;  // the session token of this admission
  std::string buf;                   // received bytes not yet cut into frames
  std::string out;                   // bytes queued for sending, from outPos on
  size_t outPos = 0;
  std::shared_ptr<FdSource> reader;
  std::shared_ptr<FdSource> writer;
  bool writing = false;  // the writer is resumed
  bool closed = false;
  bool lookingUp = false;  // a device-name lookup runs for this connection
  // Until admitted: when (monotonic ms) the connection must have sent its pairHello or
  // answered its challenge; 0 while it waits for the user's decision.
  double deadline = 0;

  size_t queued() const { return out.size() - outPos; }
};

}  // namespace marovek::link
