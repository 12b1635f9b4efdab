// An in-process stand-in for the core's local API, for the app's tests.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Socket.h"
#include "tests/tools/app/ReadRequest.h"

namespace marovek::app {

// The core's local API as far as the model needs it: per path (query left out) a status and a
// body, or silence; every request line is recorded.
class FakeCore {
 public:
  FakeCore() {
    listen_ = Socket::listenTcp({.host = "127.0.0.1", .port = 0, .nonBlocking = false});
    port = static_cast<uint16_t>(Socket::boundPort(listen_));
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeCore() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  void route(const std::string& path, int status, std::string body) {
    std::lock_guard l(mu_);
    routes_[path] = {status, std::move(body)};
  }
  std::vector<std::string> requests() {
    std::lock_guard l(mu_);
    return requests_;
  }
  size_t count(const std::string& prefix) {
    size_t n = 0;
    for (const auto& r : requests()) n += r.rfind(prefix, 0) == 0;
    return n;
  }

  uint16_t port = 0;

 private:
  void serve() {
    while (!stop_) {
      int fd = Socket::accept(listen_, nullptr, false);
      if (fd < 0) return;
      // A client that goes away mid-request (a test that ends with a poll under way) must not
      // hold the server's thread.
      timeval limit{2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::string in = readRequest(fd);
      if (in.find("\r\n\r\n") == std::string::npos) {
        ::close(fd);
        continue;
      }
      std::string line = in.substr(0, in.find("\r\n"));
      std::string target = line.substr(line.find(' ') + 1);
      target = target.substr(0, target.find(' '));
      std::string path = target.substr(0, target.find('?'));
      std::pair<int, std::string> answer{404, "{}"};
      bool known;
      {
        std::lock_guard l(mu_);
        std::string body = in.substr(in.find("\r\n\r\n") + 4);
        requests_.push_back(line.substr(0, line.find(" HTTP")) + (body.empty() ? "" : " " + body));
        known = routes_.count(path);
        if (known) answer = routes_[path];
      }
      if (answer.first != 0) {
        std::string out = "HTTP/1.1 " + std::to_string(answer.first) +
                          " X\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(answer.second.size()) + "\r\n\r\n" + answer.second;
        ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      }
      ::close(fd);  // status 0: closes without a reply
    }
  }

  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> routes_;
  std::vector<std::string> requests_;
};

}  // namespace marovek::app
