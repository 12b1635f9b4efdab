// Local clients that hold connections to the core's API open, silent or sending a header byte
// every half second, while the menu-bar app polls the status. Each row runs its own core in a
// network of its own; the app's requests are timed during the attack.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "platform/NetAddress.h"
#include "platform/Socket.h"
#include "tests/tools/core/program/CoreRun.h"

namespace marovek::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const NetAddress API = *NetAddress::parse("127.0.0.1", 47403);

// One GET /status as the app sends it: the status code (0 when none came) and the time to the
// end of the reply. Unanswered requests count as `limit`.
std::pair<int, std::chrono::microseconds> status(std::chrono::seconds limit) {
  const auto began = Clock::now();
  int code = 0;
  int fd = Socket::connectTcp(API, false);
  if (fd >= 0) {
    Socket::setReceiveTimeout(fd, double(limit.count()));
    Socket::send(fd, "GET /status HTTP/1.1\r\nHost: 127.0.0.1:47403\r\nAccept: */*\r\n\r\n");
    std::string got;
    char buf[16384];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, std::size_t(n));
    ::close(fd);
    if (got.rfind("HTTP/1.1 ", 0) == 0 && got.find("\r\n\r\n") != std::string::npos)
      code = std::atoi(got.c_str() + 9);
  }
  auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began);
  return {code, code ? took : std::chrono::microseconds(limit)};
}

// Holds `silent` connections that never send and `dripping` ones that send one more header byte
// every 0.5 s and never end the header. A connection the server closes is opened again at the
// next round, so the attack keeps its numbers for as long as it runs.
class Attack {
 public:
  Attack(int silent, int dripping) {
    for (int i = 0; i < silent + dripping; ++i) conns_.push_back({-1, i >= silent});
    thread_ = std::thread([this] { run(); });
  }
  ~Attack() {
    stop_ = true;
    thread_.join();
    for (auto& c : conns_)
      if (c.fd >= 0) ::close(c.fd);
  }
  int dropped() const { return dropped_; }
  int open() const { return open_; }

 private:
  struct Conn {
    int fd;
    bool drips;
  };
  void run() {
    while (!stop_) {
      int n = 0;
      for (auto& c : conns_) {
        if (c.fd >= 0) {
          // The server closed it (or reset it): count, and come back.
          pollfd p{c.fd, POLLIN, 0};
          char b[256];
          if (::poll(&p, 1, 0) > 0 && ::recv(c.fd, b, sizeof b, MSG_DONTWAIT) <= 0) {
            ::close(c.fd);
            c.fd = -1;
            ++dropped_;
          }
        }
        if (c.fd < 0) {
          c.fd = Socket::connectTcp(API, true);
          if (c.fd >= 0 && c.drips) Socket::send(c.fd, "GET /status HTTP/1.1\r\nX-Drip: ");
        } else if (c.drips) {
          Socket::send(c.fd, "a");
        }
        n += c.fd >= 0;
      }
      open_ = n;
      for (int i = 0; i < 10 && !stop_; ++i) std::this_thread::sleep_for(50ms);
    }
  }
  std::vector<Conn> conns_;
  std::atomic<bool> stop_{false};
  std::atomic<int> dropped_{0}, open_{0};
  std::thread thread_;
};

struct Row {
  const char* name;
  int silent, dripping;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class CoreHttpAttack : public ::testing::TestWithParam<Row> {};

// The app's polling for a while: how many requests were answered with 200, and the 50th and
// 99th percentiles and the maximum of their times in milliseconds.
struct Poll {
  std::size_t sent = 0, answered = 0;
  double p50 = 0, p99 = 0, max = 0;
};
Poll poll(std::chrono::milliseconds span) {
  std::vector<std::chrono::microseconds> times;
  Poll p;
  const auto end = Clock::now() + span;
  while (Clock::now() < end) {
    auto [code, took] = status(10s);
    times.push_back(took);
    p.answered += code == 200;
    std::this_thread::sleep_for(20ms);
  }
  std::sort(times.begin(), times.end());
  auto at = [&](double q) {
    return double(
               times[std::min(times.size() - 1, std::size_t(q * double(times.size())))].count()) /
           1000.0;
  };
  p.sent = times.size();
  p.p50 = at(0.5);
  p.p99 = at(0.99);
  p.max = double(times.back().count()) / 1000.0;
  return p;
}

TEST_P(CoreHttpAttack, StatusStaysQuickWhileConnectionsAreHeld) {
  const Row row = GetParam();
  CoreRun run;
  run.start({"--log"});
  ASSERT_TRUE(waitUntil([] { return status(2s).first == 200; }, 30s)) << run.output();

  // What this machine gives without an attack, over as long a time: the core's own periodic
  // work shows in the slowest answers of a sanitized build on a loaded machine.
  const Poll calm = poll(6s);
  Attack attack(row.silent, row.dripping);
  // The attack is in place before the first timed request.
  std::this_thread::sleep_for(600ms);
  const Poll held = poll(6s);
  std::printf(
      "%s: calm %zu/%zu answered, ms p50 %.1f p99 %.1f max %.1f; attacked %zu/%zu "
      "answered, ms p50 %.1f p99 %.1f max %.1f; attack connections closed by the "
      "server %d, open at the end %d\n",
      row.name, calm.answered, calm.sent, calm.p50, calm.p99, calm.max, held.answered, held.sent,
      held.p50, held.p99, held.max, attack.dropped(), attack.open());
  EXPECT_EQ(held.answered, held.sent);
  // 50 ms at most on a quiet machine. On one loaded by other sanitized tests the attackers'
  // own threads compete for the processor too, so the bound there is four times the calm
  // figure: still far below the seconds a server that lets a client hold it would show.
  EXPECT_LE(held.p99, std::max(50.0, 4 * calm.p99));
}

INSTANTIATE_TEST_SUITE_P(Rows, CoreHttpAttack,
                         ::testing::Values(Row{"silent8", 8, 0}, Row{"silent16", 16, 0},
                                           Row{"dripping8", 0, 8},
                                           Row{"silent64dripping64", 64, 64}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace marovek::test
