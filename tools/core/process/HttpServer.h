#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tools/core/process/HttpReq.h"

namespace marovek {

class FdSource;

// The loopback HTTP/1.1 server of the local API: one request per connection, read on the
// global queue, handled on the main queue, answered with "Connection: close".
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

  static std::shared_ptr<HttpServer> make();

  int lfd = -1;
  std::shared_ptr<FdSource> acc;
  std::function<void(HttpReq, HttpReply)> handle;
  std::function<void(std::string_view)> log = [](std::string_view) {};
  bool warned = false;
  // How long a connection may stay silent, and the wait between binds while the port is
  // taken; tests shorten them.
  std::chrono::milliseconds receiveTimeout{5000};
  std::chrono::milliseconds retryInterval{2000};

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

 private:
  void acceptAll();
  void serve(int fd);
};

}  // namespace marovek
