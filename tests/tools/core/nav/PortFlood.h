#pragma once
// The watcher channel's port (127.0.0.1:47404) and another user's datagrams at it: a sender
// running as nobody, and the port's sockets as the kernel lists them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "tests/UdpPortSockets.h"

namespace marovek::test {

// A program of another user (nobody) sending one text to 127.0.0.1:47404: `count` datagrams, or
// as many as it can until stopped when count is 0; from one socket bound to loopback port `from`
// (0: an ephemeral one), or from a new socket each (`fresh`). It needs root to switch user.
class Stranger {
 public:
  struct Options {
    std::string text;
    long count = 0;
    uint16_t from = 0;
    bool fresh = false;
    std::chrono::seconds limit{30};  // a flood ends by itself after this
  };

  explicit Stranger(Options o) : o_(std::move(o)) {
    void* m =
        ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return;
    shared_ = new (m) Shared;
    pid_ = ::fork();
    if (pid_ == 0) run();
  }
  ~Stranger() {
    stop();
    if (shared_) ::munmap(shared_, sizeof(Shared));
  }
  Stranger(const Stranger&) = delete;
  Stranger& operator=(const Stranger&) = delete;

  // It switched user and has its socket.
  bool ok() const { return shared_ && pid_ > 0 && shared_->state != FAILED; }
  long sent() const { return shared_ ? shared_->sent.load() : 0; }
  // It is still sending.
  bool running() const { return ok() && shared_->state == RUNNING; }
  // Waits until it has ended: sent its count, reached its limit or been stopped.
  bool wait() {
    if (pid_ <= 0) return false;
    int status = 0;
    const bool ended = ::waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  void stop() {
    if (shared_) shared_->stop = true;
    if (pid_ > 0) wait();
  }

 private:
  enum { RUNNING, DONE, FAILED };
  struct Shared {
    std::atomic<long> sent{0};
    std::atomic<int> state{RUNNING};
    std::atomic<bool> stop{false};
  };

  static int bound(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  }
  static long secondsNow() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec;
  }

  // In the child: system calls only, another thread may have held a lock at the fork.
  [[noreturn]] void run() {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
      shared_->state = FAILED;
      ::_exit(2);
    }
    int one = o_.fresh ? -1 : bound(o_.from);
    if (!o_.fresh && one < 0) {
      shared_->state = FAILED;
      ::_exit(3);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(47404);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const char* data = o_.text.data();
    const size_t size = o_.text.size();
    const long until = secondsNow() + static_cast<long>(o_.limit.count());
    for (long i = 0; !shared_->stop && (o_.count == 0 || i < o_.count); ++i) {
      if (o_.count == 0 && (i & 1023) == 0 && secondsNow() >= until) break;
      const int fd = o_.fresh ? bound(0) : one;
      if (fd < 0) continue;
      if (::sendto(fd, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0)
        shared_->sent.fetch_add(1, std::memory_order_relaxed);
      if (o_.fresh) ::close(fd);
    }
    shared_->state = DONE;
    ::_exit(0);
  }

  Options o_;
  Shared* shared_ = nullptr;
  pid_t pid_ = -1;
};

// The sockets of the watcher channel's port, 127.0.0.1:47404.
inline std::vector<PortSocket> portSockets() {
  return portSockets("/proc/net/udp", "0100007F:B92C");
}

// The datagrams dropped at the port's own socket.
inline long portDrops() {
  long n = 0;
  for (const auto& s : portSockets())
    if (s.remotePort == 0) n += s.drops;
  return n;
}

// The remote ports of the port's connected sockets.
inline std::vector<uint16_t> peerPorts() {
  std::vector<uint16_t> out;
  for (const auto& s : portSockets())
    if (s.remotePort != 0) out.push_back(s.remotePort);
  return out;
}

}  // namespace marovek::test
