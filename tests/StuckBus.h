#pragma once

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace marovek::test {

// A system bus that takes every connection and never says a word, as a bus or daemon does that
// is stuck: a client's calls wait on it until D-Bus's own time-out (25 s). While it lives it is
// the system bus of this process and of the programs it starts with `address()`; its
// connections close at its end.
class StuckBus {
 public:
  explicit StuckBus(const std::string& path = "/tmp/stuck-bus-" + std::to_string(::getpid()))
      : path_(path) {
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::listen(fd_, 64) == 0;
    if (const char* was = ::getenv("DBUS_SYSTEM_BUS_ADDRESS")) was_ = was;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address().c_str(), 1);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) held_.push_back(c), ++taken_;
      }
    });
  }
  ~StuckBus() {
    stop_ = true;
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
    ::unlink(path_.c_str());
    if (was_.empty())
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    else
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", was_.c_str(), 1);
  }
  StuckBus(const StuckBus&) = delete;
  StuckBus& operator=(const StuckBus&) = delete;

  bool ok() const { return ok_; }
  std::string address() const { return "unix:path=" + path_; }
  // Connections taken so far.
  int taken() const { return taken_; }

 private:
  std::string path_, was_;
  int fd_ = -1;
  bool ok_ = false;
  std::vector<int> held_;
  std::atomic<bool> stop_{false};
  std::atomic<int> taken_{0};
  std::thread thread_;
};

}  // namespace marovek::test
