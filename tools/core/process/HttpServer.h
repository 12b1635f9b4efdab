#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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
// few seconds in all to arrive, a reply to be taken, and at most MAX_READING connections may
// be sending their requests at once (the one silent the longest makes room for a new one).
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

  static std::shared_ptr<HttpServer> make();

  int lfd = -1;
  std::shared_ptr<FdSource> acc;
  std::function<void(HttpReq, HttpReply)> handle;
  std::function<void(std::string_view)> log = [](std::string_view) {};
  bool warned = false;
  // How long a request may take to arrive (header and body, from the accept), how long a reply
  // may take to be read, and the wait between binds while the port is taken; tests shorten
  // them.
  std::chrono::milliseconds requestTimeout{5000};
  std::chrono::milliseconds replyTimeout{5000};
  std::chrono::milliseconds retryInterval{2000};
  size_t maxReading = MAX_READING;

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

  HttpServer();
  ~HttpServer();

 private:
  struct Conn;
  // All below runs on io_ only.
  void acceptAll();
  void readFrom(uint64_t id);
  void expire(uint64_t id);
  void handOver(Conn& c);
  void reply(uint64_t id, std::string bytes);
  void writeOut(uint64_t id);
  void close(uint64_t id);
  // Closes the reading connection silent the longest.
  void makeRoom();

  std::shared_ptr<Queue> io_;
  std::map<uint64_t, std::shared_ptr<Conn>> conns_;
  uint64_t nextId_ = 0;
  size_t reading_ = 0;
  std::shared_ptr<TimerSource> acceptPause_;
  std::vector<char> readBuf_;
};

}  // namespace marovek
