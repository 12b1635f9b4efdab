// The app's client of the core's local HTTP API: HTTP/1.1 over a plain loopback socket, one
// request per connection, replies read until their Content-Length or until the core closes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace marovek::app {

struct HttpReply {
  int status = 0;
  std::string body;
};

// Reads one reply from the bytes of a connection, in pieces as they arrive. A reply whose
// head or body grows past MAX_BODY fails, so an endless stream cannot take the memory.
class HttpReplyReader {
 public:
  static constexpr size_t MAX_BODY = 16 * 1024 * 1024;
  enum class State { More, Done, Failed };

  State feed(std::string_view bytes);
  // The peer closed the connection: a reply without a length ends here.
  State finish();
  State state() const { return state_; }
  const HttpReply& reply() const { return reply_; }

 private:
  State parseHead();
  State checkBody();

  State state_ = State::More;
  std::string head_;
  bool inBody_ = false;
  std::optional<size_t> length_;
  HttpReply reply_;
};

class HttpClient {
 public:
  static constexpr uint16_t PORT = 47403;
  static constexpr double DEFAULT_TIMEOUT = 60;
  // Nothing on a refused connection, a broken or oversized reply, or `timeout` seconds (on the
  // Clock in force) without any progress. A GET whose connection the core ends before a byte of
  // the reply is asked once more on a new one: the core drops connections whose request it has
  // not read yet when a flood of connections fills its room.
  using Done = std::function<void(std::optional<HttpReply>)>;

  explicit HttpClient(uint16_t port = PORT) : port_(port) {}

  uint16_t port() const { return port_; }

  // Starts the request; `done` runs later on the main queue, exactly once. POSTs carry a
  // Content-Length, GETs no body.
  void request(std::string_view method, std::string_view path, std::string body,
               double timeout, Done done) const;
  void get(std::string_view path, double timeout, Done done) const {
    request("GET", path, {}, timeout, std::move(done));
  }
  void post(std::string_view path, std::string body, double timeout, Done done) const {
    request("POST", path, std::move(body), timeout, std::move(done));
  }

  // The bytes sent for a request.
  static std::string requestText(std::string_view method, std::string_view path,
                                 std::string_view body);

 private:
  uint16_t port_;
};

}  // namespace marovek::app
