/*
 * Relays D-Bus connections between local clients and the system bus, holding back what the bus
 * sends. One thread polls the listening socket and both ends of every pair: client bytes are
 * forwarded at once, while bus bytes are queued with a due time and written when it comes. Callers
 * check ok() first, then hand address() to the programs under test.
 */
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace marovek::test {

// The system bus as a busy daemon makes it: everything the bus sends a client reaches it `delay`
// late (what the client sends goes on at once), so every round trip of a call to the mDNS
// daemon takes that much longer. A relay to the real bus, for the programs given `address()` as
// their DBUS_SYSTEM_BUS_ADDRESS; its connections close at its end.
class SlowBus {
 public:
  SlowBus(std::chrono::milliseconds delay, const std::string& path) : delay_(delay), path_(path) {
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    // The socket is listening before the constructor returns, so a client may connect straight
    // away and waits in the backlog until the thread accepts it.
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::listen(fd_, 64) == 0;
    if (ok_) thread_ = std::thread([this] { relay(); });
  }
  // The thread is joined before the pairs are closed, as it uses them without a lock. It sees
  // stop_ after its current poll, which lasts 50 ms at most.
  ~SlowBus() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& p : pairs_) p->shut();
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  SlowBus(const SlowBus&) = delete;
  SlowBus& operator=(const SlowBus&) = delete;

  bool ok() const { return ok_; }
  std::string address() const { return "unix:path=" + path_; }
  // Connections relayed so far.
  int taken() const { return taken_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Pair {
    int client = -1, bus = -1;
    std::deque<std::pair<Clock::time_point, std::string>> held;  // for the client
    // Resetting both to -1 makes a second call harmless and marks the pair for removal at the end
    // of the relay's round.
    void shut() {
      if (client >= 0) ::close(client);
      if (bus >= 0) ::close(bus);
      client = bus = -1;
    }
  };

  // The path is fixed rather than read from DBUS_SYSTEM_BUS_ADDRESS, since that variable may name
  // this very relay.
  static int dialBus() {
    int b = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, "/run/dbus/system_bus_socket", sizeof a.sun_path - 1);
    if (b >= 0 && ::connect(b, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return b;
    if (b >= 0) ::close(b);
    return -1;
  }
  // send may take only part of the data, so it repeats until all is gone. MSG_NOSIGNAL turns a
  // closed peer into a false result instead of a SIGPIPE that would end the process.
  static bool writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  void relay() {
    char buf[65536];
    while (!stop_) {
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (auto& p : pairs_) {
        fds.push_back({p->client, POLLIN, 0});
        fds.push_back({p->bus, POLLIN, 0});
      }
      // Shortened to the earliest due time of any pair. Rounding up matters: 0.4 ms left becomes
      // 1, where 0 would make poll return at once and spin.
      int wait = 50;
      const auto now = Clock::now();
      for (auto& p : pairs_)
        if (!p->held.empty())
          wait = std::min<int>(wait, std::max<int>(0, std::chrono::ceil<std::chrono::milliseconds>(
                                                          p->held.front().first - now)
                                                          .count()));
      ::poll(fds.data(), fds.size(), wait);
      if (fds[0].revents & POLLIN) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        int b = c >= 0 ? dialBus() : -1;
        if (b >= 0) {
          auto p = std::make_unique<Pair>();
          p->client = c;
          p->bus = b;
          pairs_.push_back(std::move(p));
          ++taken_;
        } else if (c >= 0) {
          ::close(c);
        }
      }
      // Pair k sits at fds[2k + 1] and fds[2k + 2], after the listening socket. The bound comes
      // from fds, as a pair accepted in this round has no entry there yet, and pairs are erased
      // only after this loop so that the indexes still match.
      for (size_t i = 0; i + 1 < fds.size(); i += 2) {
        Pair& p = *pairs_[i / 2];
        if (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) {
          ssize_t n = ::recv(p.client, buf, sizeof buf, 0);
          if (n <= 0 || !writeAll(p.bus, buf, static_cast<size_t>(n))) p.shut();
        }
        // The client's branch may just have shut the pair, so the descriptor is checked again.
        if (p.bus >= 0 && (fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR))) {
          ssize_t n = ::recv(p.bus, buf, sizeof buf, 0);
          if (n <= 0)
            p.shut();
          else
            p.held.emplace_back(Clock::now() + delay_, std::string(buf, static_cast<size_t>(n)));
        }
      }
      const auto later = Clock::now();
      for (auto& p : pairs_)
        while (p->client >= 0 && !p->held.empty() && p->held.front().first <= later) {
          // A reference into the queue's front, so the pop has to come after the write. The delay
          // is constant, which keeps the queue sorted by due time and makes looking at the front
          // enough.
          const std::string& bytes = p->held.front().second;
          if (!writeAll(p->client, bytes.data(), bytes.size())) p->shut();
          p->held.pop_front();
        }
      std::erase_if(pairs_, [](const auto& p) { return p->client < 0; });
    }
  }

  std::chrono::milliseconds delay_;
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
  std::vector<std::unique_ptr<Pair>> pairs_;  // the relay's thread only
  std::atomic<bool> stop_{false};
  std::atomic<int> taken_{0};
  std::thread thread_;
};

}  // namespace marovek::test
