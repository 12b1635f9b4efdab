// The core's local HTTP API as the app's tests need it: HTTP/1.1 on an ephemeral loopback
// port, one request per connection, an answer per path (query left out): a status and a body,
// after a delay, or silence (the connection stays open without a byte), or junk bytes. Every
// request is recorded with its method, raw target and body, in arrival order.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/peers/conn_server/ConnectionServer.h"

namespace marovek::test {

class FakeCoreApi {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    int delayMs = 0;
    bool silent = false;  // holds the connection without answering until the fake ends
    bool junk = false;    // sends bytes that are no HTTP reply, then closes
  };
  struct Request {
    std::string method, target, body;
    std::string path() const { return target.substr(0, target.find('?')); }
  };

  // Port 0: an ephemeral one. The core's own port (47403) serves a real app under test, in a
  // network namespace of the test's own.
  explicit FakeCoreApi(uint16_t fixedPort = 0);
  ~FakeCoreApi();
  FakeCoreApi(const FakeCoreApi&) = delete;
  FakeCoreApi& operator=(const FakeCoreApi&) = delete;

  using Handler = std::function<Answer(const Request&)>;

  // Unknown paths get 404 "{}".
  void route(const std::string& path, Answer answer);
  // An answer made for each request (on the fake's own thread).
  void route(const std::string& path, Handler handler);
  void route(const std::string& path, int status, std::string body) {
    route(path, Answer{status, std::move(body)});
  }
  // POSTs of `path` answered as the core answers a change it kept, or one it could not keep
  // and why; other methods keep the path's earlier answer (a list the GET of it reads).
  void accept(const std::string& path);
  void refuse(const std::string& path, const std::string& reason);
  std::vector<Request> requests() const;
  // Requests of one path, in order.
  std::vector<Request> requests(const std::string& path) const;
  void clear();
  // Answers of one path sent in full so far (the connection closed after them).
  size_t answered(const std::string& path) const;

  uint16_t port = 0;

 private:
  void answerPosts(const std::string& path, Answer posts);
  void answer(int fd);

  mutable std::mutex mu_;
  std::map<std::string, Handler> routes_;
  std::vector<Request> requests_;
  std::map<std::string, size_t> answered_;
  ConnectionServer server_;
};

}  // namespace marovek::test
