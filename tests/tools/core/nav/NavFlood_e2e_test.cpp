// The built core's watcher channel under another user's flood: a local program running as nobody
// sends datagrams to 127.0.0.1:47404 as fast as it can, from one port or from a new one each
// time, while the watcher the core started (the fake one, reporting from one socket on an
// ephemeral port as the real one does) tells focus changes that the phone must each get. The
// menu-bar app's status requests are timed meanwhile and the core's memory is read.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/NetAddress.h"
#include "platform/Socket.h"
#include "shared/JS.h"
#include "tests/Release.h"
#include "tests/tools/core/nav/NavRun.h"
#include "tests/tools/core/nav/PortFlood.h"

namespace marovek::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int FLIPS = 20;

// Resident memory of a process in kB, 0 when it cannot be read.
long rssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// One GET /status as the menu-bar app asks it: the milliseconds to the end of a whole 200
// reply, or -1 when none came within the limit.
double statusMs(std::chrono::seconds limit) {
  const auto began = Clock::now();
  const int fd = Socket::connectTcp(*NetAddress::parse("127.0.0.1", 47403), false);
  if (fd < 0) return -1;
  Socket::setReceiveTimeout(fd, double(limit.count()));
  Socket::send(fd, "GET /status HTTP/1.1\r\nHost: 127.0.0.1:47403\r\nAccept: */*\r\n\r\n");
  std::string got;
  char buf[16384];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (n < 0 || got.rfind("HTTP/1.1 200", 0) != 0) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - began).count();
}

struct Row {
  const char* name;
  bool fresh;  // each datagram from a new port, else all from one
  // It outpaces the core's reading, so the port's own socket drops datagrams. A new socket a
  // datagram costs the flooder more than its look-up costs the core, which may keep up.
  bool overflows;
};
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class NavFlood : public ::testing::TestWithParam<Row>, public NavRun {
 protected:
  void TearDown() override {
    stop();
    watcherGone();
  }
  // The focus the phones were told, in order.
  Strings focuses() const {
    Strings out;
    for (const auto& m : messages())
      if (jsStr(m["k"]) == "focus") out.push_back(jsStr(m["f"]));
    return out;
  }
};

TEST_P(NavFlood, EveryReportOfTheWatcherArrivesAndTheCoreAnswersDuringAnotherUsersFlood) {
  if (::getuid() != 0) GTEST_SKIP() << "the flood runs as another user";
  const Row row = GetParam();
  // The first report, then the flips once the flood is on, each after a pause as a user's keys
  // make them.
  std::string script = "report {\"f\":\"c\"}\nwait go\n";
  Strings want{"c"};
  for (int i = 0; i < FLIPS; ++i) {
    want.push_back(i % 2 ? "c" : "t");
    script += "report {\"f\":\"" + want.back() + "\"}\nsleep 100\n";
  }
  // Freed memory counts as freed: the sanitizer's quarantine would hold what each batch's
  // look at the socket table frees as resident.
  const char* asan = std::getenv("ASAN_OPTIONS");
  start(libOpen("A", true) + keepsOpen("A"), script,
        {{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=1"}});
  ASSERT_TRUE(waitUntil([&] { return focuses() == Strings{"c"}; }, START_LIMIT)) << core.output();
  ASSERT_TRUE(core.waitListening(47403, START_LIMIT)) << core.output();
  const long rssStart = rssKb(core.pid);

  long rssPeak = rssStart, sentBefore = 0, sentDuring = 0, flooded = 0, portDropped = 0,
       peerDropped = 0;
  bool floodRan = false;
  std::vector<double> status;
  int unanswered = 0;
  Strings got;
  {
    Stranger flood({.text = R"({"f":"s"})", .fresh = row.fresh, .limit = 60s});
    ASSERT_TRUE(flood.ok());
    ASSERT_TRUE(waitUntil([&] { return flood.sent() > 20000; }, 10s)) << flood.sent() << " sent";
    sentBefore = flood.sent();
    tellWatcher("go");
    // The flood lasts until the phone has every flip: each must come while it runs.
    for (const auto until = Clock::now() + 30s; Clock::now() < until;) {
      got = focuses();
      if (got.size() >= want.size()) break;
      const double ms = statusMs(5s);
      if (ms < 0)
        ++unanswered;
      else
        status.push_back(ms);
      rssPeak = std::max(rssPeak, rssKb(core.pid));
      std::this_thread::sleep_for(50ms);
    }
    floodRan = flood.running();
    sentDuring = flood.sent() - sentBefore;
    for (const auto& s : portSockets()) (s.remotePort ? peerDropped : portDropped) += s.drops;
    flood.stop();
    flooded = flood.sent();
  }
  std::this_thread::sleep_for(1s);
  const long rssAfter = rssKb(core.pid);

  std::sort(status.begin(), status.end());
  std::ostringstream figures;
  figures << row.name << ": flood " << flooded << " datagrams (" << sentDuring
          << " while the watcher reported), " << portDropped << " dropped at the port's socket, "
          << peerDropped << " at the watcher's; flips " << (got.empty() ? 0 : got.size() - 1) << "/"
          << FLIPS << ", the flood " << (floodRan ? "still running" : "over") << "; status "
          << status.size() << " answered, " << unanswered << " not, median "
          << (status.empty() ? -1 : status[status.size() / 2]) << " ms, max "
          << (status.empty() ? -1 : status.back()) << " ms; RSS start " << rssStart / 1024
          << " MB, peak " << rssPeak / 1024 << " MB, 1 s after " << rssAfter / 1024 << " MB";
  std::cout << figures.str() << std::endl;
  RecordProperty("figures", figures.str());

  EXPECT_EQ(got, want) << figures.str() << core.output();
  EXPECT_TRUE(floodRan) << figures.str();
  EXPECT_GT(sentDuring, 10000) << figures.str();
  if (row.overflows) EXPECT_GT(portDropped, 0) << figures.str();
  EXPECT_EQ(unanswered, 0) << figures.str();
  EXPECT_FALSE(status.empty()) << figures.str();
  EXPECT_LT(status.empty() ? 0 : status.back(), 1000) << figures.str();
  EXPECT_LE(rssAfter - rssStart, 10 * 1024) << figures.str();
}
MAROVEK_RELEASE_TOO(NavFlood,
                    EveryReportOfTheWatcherArrivesAndTheCoreAnswersDuringAnotherUsersFlood);

INSTANTIATE_TEST_SUITE_P(Rows, NavFlood,
                         ::testing::Values(Row{"onePort", false, true},
                                           Row{"newPorts", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace marovek::test
