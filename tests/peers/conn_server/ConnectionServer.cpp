/*
 * Accepts on one thread and runs each handler on another, with mu_ guarding the set of open
 * descriptors that close and stop share.
 */
#include "tests/peers/conn_server/ConnectionServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include "platform/Socket.h"

namespace marovek::test {

void ConnectionServer::start(uint16_t port, std::function<void(int)> handle) {
  handle_ = std::move(handle);
  listen_ = Socket::listenTcp({.host = "127.0.0.1", .port = port, .nonBlocking = false});
  port_ = static_cast<uint16_t>(Socket::boundPort(listen_));
  thread_ = std::thread([this] { serve(); });
}

void ConnectionServer::serve() {
  while (!stop_) {
    int fd = Socket::accept(listen_, nullptr, false);
    if (fd < 0) return;
    std::lock_guard l(mu_);
    open_.insert(fd);
    workers_.emplace_back([this, fd] { handle_(fd); });
  }
}

void ConnectionServer::close(int fd) {
  // Erasing and closing under one lock keeps stop from shutting a descriptor number already reused
  // elsewhere.
  std::lock_guard l(mu_);
  open_.erase(fd);
  ::close(fd);
}

void ConnectionServer::stop() {
  if (listen_ < 0 || stop_.exchange(true)) return;
  ::shutdown(listen_, SHUT_RDWR);
  thread_.join();
  {
    std::lock_guard l(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without mu_, since a handler still running may need it in close.
  for (auto& w : workers_) w.join();
  for (int fd : open_) ::close(fd);
  open_.clear();
  ::close(listen_);
}

}  // namespace marovek::test
