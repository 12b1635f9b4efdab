// A loopback TCP server for the test peers: each accepted connection is handled on a thread of
// its own, so a slow or held answer holds up no other request. `stop` (and the destructor) ends
// the accepting, shuts every connection still open, waits for the handlers and closes what
// they left open.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace marovek::test {

class ConnectionServer {
 public:
  ConnectionServer() = default;
  ~ConnectionServer() { stop(); }
  ConnectionServer(const ConnectionServer&) = delete;
  ConnectionServer& operator=(const ConnectionServer&) = delete;

  // Listens on 127.0.0.1:`port` (0: an ephemeral one) and hands each connection to `handle`,
  // which ends it with `close`, or leaves it open until the server stops.
  void start(uint16_t port, std::function<void(int fd)> handle);
  void close(int fd);
  // Call it before anything the handlers use goes away.
  void stop();
  uint16_t port() const { return port_; }

 private:
  void serve();

  std::function<void(int)> handle_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::set<int> open_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

}  // namespace marovek::test
