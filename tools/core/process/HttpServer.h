#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/core/process/HttpReq.h"

namespace marovek {

class FdSource;
class Queue;
class TimerSource;

// The loopback HTTP/1.1 server of the local API: one request per connection, handled on the
// main queue, answered with "Connection: close". Connections are read and written without
// blocking on a queue of the server's own, so no client can hold a thread: a request has a
// few seconds in all to arrive and a reply a few seconds to make progress. Each stage holds a
// bounded number of connections, and a new one makes room by the one that holds it up most:
// MAX_READING sending their requests (the one silent the longest goes), MAX_HANDLING handed on
// with at most MAX_HANDLING_BYTES of bodies (the oldest not answered yet goes) and MAX_WRITING
// replies being written (the one without progress the longest goes). Requests wait for the main
// queue in a list of the server's own, one on the queue at a time: a flood never piles up there.
//
//   auto http = HttpServer::make();
//   http->handle = [](HttpReq req, HttpReply reply) { reply(200, JS("hi")); };
//   http->log = [](std::string_view line) { Log::line(line); };
//   http->start();  // keeps retrying every 2 s while the port is taken
class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  static constexpr uint16_t PORT = 47403;
  // Bytes received without the blank line that ends the header before the peer is dropped.
  static constexpr size_t MAX_HEADER = 65536;
  static constexpr size_t MAX_BODY = 1048576;
  // Connections still sending their request. The app has one or two at a time.
  static constexpr size_t MAX_READING = 32;
  // Requests handed on and not yet answered (and the bytes of their bodies), and replies being
  // written; the app has one or two of each at a time.
  static constexpr size_t MAX_HANDLING = 256;
  static constexpr size_t MAX_HANDLING_BYTES = 16 * MAX_BODY;
  static constexpr size_t MAX_WRITING = 16;

  // io: the serial queue connections are served on; tests pass one of their own to hold it.
  static std::shared_ptr<HttpServer> make(std::shared_ptr<Queue> io = nullptr);

  int lfd = -1;
  std::shared_ptr<FdSource> acc;
  std::function<void(HttpReq, HttpReply)> handle;
  std::function<void(std::string_view)> log = [](std::string_view) {};
  bool warned = false;
  // How long a request may take to arrive (header and body, from the accept), how long a reply
  // may go without the client taking any of it, and the wait between binds while the port is
  // taken; tests shorten them.
  std::chrono::milliseconds requestTimeout{5000};
  std::chrono::milliseconds replyTimeout{5000};
  std::chrono::milliseconds retryInterval{2000};
  size_t maxReading = MAX_READING;
  size_t maxHandling = MAX_HANDLING;
  size_t maxHandlingBytes = MAX_HANDLING_BYTES;
  size_t maxWriting = MAX_WRITING;

  // Main queue, once. Port 0 binds an ephemeral port (for tests).
  void start(uint16_t port = PORT);
  // The bound port, or -1 while not listening.
  int port() const;

  // The request line and header lines (without the ending blank line); none when the request
  // line has fewer than two words.
  static std::optional<HttpReq> parseHead(std::string_view head);
  // The body length that Content-Length announces: 0 when absent, not a number or negative;
  // none when above MAX_BODY.
  static std::optional<size_t> bodyLength(const HttpReq& req);
  // The whole response for a status and an optional body.
  static std::string response(int status, const std::optional<HttpBody>& body);
  // The response up to its body, of `length` bytes.
  static std::string responseHead(int status, bool json, size_t length);

  explicit HttpServer(std::shared_ptr<Queue> io = nullptr);
  ~HttpServer();

 private:
  enum class Phase { Head, Body, Handling, Writing };
  struct Conn;
  // A request waiting for the main queue.
  struct Waiting {
    uint64_t id;
    HttpReq req;
    HttpReply reply;
  };
  // All below runs on io_ only, but pump.
  void acceptAll();
  void readFrom(uint64_t id);
  void expire(uint64_t id);
  void handOver(Conn& c);
  void reply(uint64_t id, int status, const std::optional<HttpBody>& body);
  void reply(uint64_t id, std::string head, std::shared_ptr<const std::string> body = nullptr);
  void writeOut(uint64_t id);
  // reset: the peer gets a reset, and a reply not taken is dropped at once.
  void close(uint64_t id, bool reset = false);
  // Closes reading connections, the one silent the longest first, until there is room for one
  // more; each is read before it goes, as its request may have come while we were busy.
  void makeRoom();
  // Close, of the connections other than `keep`, the oldest handed over and not answered yet,
  // and the reply being written that the client has taken nothing of the longest.
  bool closeOldestUnanswered(uint64_t keep);
  void closeStalledWriter(uint64_t keep);
  // Hands the oldest waiting request to the handler (main queue).
  void pump();
  void postPump();

  std::shared_ptr<Queue> io_;
  std::map<uint64_t, std::shared_ptr<Conn>> conns_;
  uint64_t nextId_ = 0;
  size_t reading_ = 0, handling_ = 0, writing_ = 0;
  size_t handlingBytes_ = 0;
  std::shared_ptr<TimerSource> acceptPause_;
  std::vector<char> readBuf_;
  std::mutex waitingLock_;
  std::deque<Waiting> waiting_;
  bool pumping_ = false;  // a pump is on the main queue
};

}  // namespace marovek
