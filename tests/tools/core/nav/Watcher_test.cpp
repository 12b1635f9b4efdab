#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <coroutine>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/FdSource.h"
#include "platform/Queue.h"
#include "platform/Socket.h"
#include "tests/tools/core/nav/NavTestUtil.h"
#include "tests/tools/core/nav/PortFlood.h"
#include "tools/core/nav/Job.h"

namespace marovek::test {
namespace {

using namespace std::chrono_literals;
using Cmds = std::vector<std::string>;

class NavWatcher : public ::testing::Test, public NavFixture {
 protected:
  void SetUp() override { make(); }
  size_t waiting() const {
    size_t n = 0;
    for (const auto& [k, q] : lib->waits) n += q.size();
    return n;
  }
};

Job asking(Lib& lib, std::string cmd, std::string key, double ms, std::optional<JS>& out,
           bool& done) {
  out = co_await lib.ask(std::move(cmd), std::move(key), ms);
  done = true;
}

TEST_F(NavWatcher, AReplyResumesItsJobOnceAndASecondIsDropped) {
  std::optional<JS> r;
  bool done = false;
  asking(*lib, "click 10 20", "clicked", 800, r, done);
  EXPECT_EQ(cmds(), Cmds{"click 10 20"});
  EXPECT_FALSE(done);
  report(R"({"clicked":1})");
  ASSERT_TRUE(done);
  EXPECT_EQ(r->text(), R"({"clicked":1})");
  report(R"({"clicked":1})");  // nobody waits: dropped
  EXPECT_EQ(waiting(), 0u);
  EXPECT_EQ(lib->watchSeen, 0);  // replies are no sign of life
}

TEST_F(NavWatcher, TimeoutsGiveAbsentAndLeaveNoWaiter) {
  struct Case {
    const char* cmd;
    const char* key;
    double ms;
  } cases[] = {{"click 1 2", "clicked", 800}, {"scroll c 3", "scrolled", 800}, {"rows t", "rows", 1500}};
  for (const auto& c : cases) {
    std::optional<JS> r = JS(1);
    bool done = false;
    asking(*lib, c.cmd, c.key, c.ms, r, done);
    clock.advance(std::chrono::milliseconds(static_cast<int>(c.ms) - 1));
    EXPECT_FALSE(done) << c.cmd;
    clock.advance(1ms);
    EXPECT_TRUE(done) << c.cmd;
    EXPECT_FALSE(r) << c.cmd;
    EXPECT_EQ(waiting(), 0u) << c.cmd;
  }
  report(R"({"rows":[],"area":"t"})");  // late: dropped
  EXPECT_EQ(waiting(), 0u);
}

// A job whose frame the test owns: one left suspended is freed when the test ends.
struct OwnedJob {
  struct promise_type {
    OwnedJob get_return_object() {
      return OwnedJob{std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
  explicit OwnedJob(std::coroutine_handle<promise_type> h) : h(h) {}
  OwnedJob(const OwnedJob&) = delete;
  ~OwnedJob() { h.destroy(); }
  std::coroutine_handle<promise_type> h;
};

// Asks, then goes on with the navigator's own state, as every job does: here a text it keeps
// on the heap, which its destructor frees.
OwnedJob askThenLog(Lib& lib, bool& resumed) {
  auto r = co_await lib.ask("rows c", "rows", 800);
  resumed = true;
  lib.log((r ? "reply for " : "no reply for ") + lib.dbFile);
}

TEST_F(NavWatcher, AQuestionLeftWhenTheNavigatorGoesNeverResumesItsJob) {
  bool resumed = false;
  OwnedJob job = askThenLog(*lib, resumed);
  EXPECT_EQ(cmds(), Cmds{"rows c"});
  core->lib.reset();
  lib.reset();
  clock.advance(1s);  // past the question's time-out
  EXPECT_FALSE(resumed);
  EXPECT_TRUE(logs.empty());
}

TEST_F(NavWatcher, ConcurrentAsksEachGetTheirOwnReply) {
  std::optional<JS> c, t, c2, k1, k2;
  bool dc = false, dt = false, dc2 = false, d1 = false, d2 = false;
  asking(*lib, "rows c", "rows", 1500, c, dc);
  asking(*lib, "rows t", "rows", 1500, t, dt);
  asking(*lib, "rows c", "rows", 1500, c2, dc2);
  report(R"({"rows":[["x",1,2,0]],"area":"t"})");
  EXPECT_TRUE(dt);
  EXPECT_FALSE(dc);
  report(R"({"rows":[],"area":"c"})");  // an empty list is a reply too; oldest "c" first
  EXPECT_TRUE(dc);
  EXPECT_FALSE(dc2);
  EXPECT_EQ(jsStr((*t)["area"]), "t");
  report(R"({"rows":[],"area":"s"})");  // no one asked for "s"
  report(R"({"rows":[]})");
  EXPECT_FALSE(dc2);
  // Two clicks outstanding: the first timeout takes only its own waiter.
  asking(*lib, "click 1 1", "clicked", 800, k1, d1);
  clock.advance(400ms);
  asking(*lib, "click 2 2", "clicked", 800, k2, d2);
  clock.advance(400ms);
  EXPECT_TRUE(d1);
  EXPECT_FALSE(k1);
  report(R"({"clicked":1})");
  EXPECT_TRUE(d2);
  EXPECT_TRUE(k2);
  clock.advance(2s);
  EXPECT_TRUE(dc2);
  EXPECT_FALSE(c2);
  EXPECT_EQ(waiting(), 0u);
}

TEST_F(NavWatcher, ReportsInWatcherAndDatabaseMode) {
  // Focus in watcher mode.
  report(R"({"f":"t"})");
  EXPECT_EQ(lib->focus, "t");
  EXPECT_EQ(kinds(), Cmds{"focus"});
  EXPECT_GT(lib->watchSeen, 0);
  EXPECT_GT(lib->watchFocusAt, 0);
  // Database mode with a known focus: nothing changes.
  lib->db = true;
  lib->dbActNoList = true;
  report(R"({"f":"c"})");
  EXPECT_EQ(lib->focus, "t");
  EXPECT_TRUE(kinds().empty());
  // Unknown focus in database mode: taken from the watcher.
  lib->focus.clear();
  report(R"({"f":"c"})");
  EXPECT_EQ(lib->focus, "c");
  EXPECT_TRUE(lib->focusByWatch);
  lib->db = false;
  report(R"({"err":"capture failed"})");
  EXPECT_TRUE(logged("LIBRARY: смотритель: capture failed"));
}

TEST_F(NavWatcher, HighlightMovesFillTheStepsAndARestartClearsThem) {
  struct Step {
    const char* report;
    std::optional<int> lastFs;
    std::vector<std::pair<int, std::optional<int>>> steps;
  } table[] = {
      {R"({"cy":300,"n":1,"fs":7})", 7, {{7, 1}}},
      {R"({"cy":310,"n":1,"fs":8})", 8, {{7, 1}, {8, 1}}},
      {R"({"cy":310,"fs":9})", 9, {{7, 1}, {8, 1}}},
      {R"({"cy":310,"fs":5})", 5, {}},  // restarted watcher
      {R"({"cy":310,"n":-2,"fs":6})", 6, {{6, -2}}},
      // Numbers that are not 32-bit integers are absent: no move is recorded.
      {R"({"cy":310,"n":1e308,"fs":7})", 7, {{6, -2}}},
      {R"({"cy":310,"n":1,"fs":1e308})", 7, {{6, -2}}},
      {R"({"cy":310,"n":1,"fs":-1e308})", 7, {{6, -2}}},
      {R"({"cy":"310","n":1,"fs":8})", 7, {{6, -2}}},
      {R"({"cy":310,"n":2.9,"fs":8.7})", 8, {{6, -2}, {8, 2}}},
      {R"({"cy":1,"n":1,"fs":2147483648})", 8, {{6, -2}, {8, 2}}},
  };
  for (const auto& s : table) {
    report(s.report);
    EXPECT_EQ(lib->lastFs, s.lastFs) << s.report;
    std::vector<std::pair<int, std::optional<int>>> got(lib->steps.begin(), lib->steps.end());
    EXPECT_EQ(got, s.steps) << s.report;
  }
}

TEST_F(NavWatcher, BadDatagramsAreDroppedAndLaterOnesHandled) {
  const std::string big(65507, ' ');
  for (const std::string& bad : {std::string("not json"), std::string("[1,2]"), std::string(""),
                                 std::string("{\"f\":"), big, std::string("\"f\""),
                                 std::string(R"({"rc":[[1],"x",[null,null]],"c":5,"sy":1e308})"),
                                 std::string(R"({"f":["t"],"err":{"a":1}})")}) {
    report(bad);
  }
  EXPECT_EQ(lib->focus, "");
  report(R"({"f":"c"})");
  EXPECT_EQ(lib->focus, "c");
}

TEST_F(NavWatcher, OnlyTheUsersOwnLoopbackSocketsAreHeard) {
  if (::getuid() != 0) GTEST_SKIP() << "needs to switch to another user";
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = loopbackUdp(0);
    sendTo(fd, R"({"f":"t"})", Lib::PORT_IN);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  Queue::runMainFor(50ms);
  EXPECT_EQ(lib->focus, "");
  EXPECT_EQ(lib->watchSeen, 0);
  report(R"({"f":"t"})");
  EXPECT_EQ(lib->focus, "t");
}

// A watcher started again sends from another port: its socket of the port replaces the old one.
TEST_F(NavWatcher, ANewSenderTakesThePortsSocketOfItsOwn) {
  report(R"({"f":"c"})");
  EXPECT_EQ(peerPorts(), (std::vector<uint16_t>{uint16_t(Socket::boundPort(reporter))}));
  const int next = loopbackUdp(0);
  sendTo(next, R"({"f":"t"})", Lib::PORT_IN);
  EXPECT_TRUE(Queue::runMainUntil([&] { return lib->focus == "t"; }, 2s));
  EXPECT_EQ(peerPorts(), (std::vector<uint16_t>{uint16_t(Socket::boundPort(next))}));
  ::close(next);
}

// ---- the port under another user's datagrams ----

class NavPort : public NavWatcher {
 protected:
  void SetUp() override {
    if (::getuid() != 0) GTEST_SKIP() << "needs to switch to another user";
    NavWatcher::SetUp();
  }
  // The focus the phones were told, in order.
  Cmds focuses() const {
    Cmds out;
    for (const auto& m : msgs)
      if (jsStr(m["k"]) == "focus") out.push_back(jsStr(m["f"]));
    return out;
  }
};

// Another user's datagrams fill the buffer of the port's own socket while the main queue is
// busy: the watcher, heard once, still gets through.
TEST_F(NavPort, TheWatcherIsHeardPastAFullPortBuffer) {
  report(R"({"f":"c"})");
  Stranger s({.text = R"({"f":"s"})", .count = 5000});
  ASSERT_TRUE(s.wait());
  ASSERT_GT(portDrops(), 0);
  sendTo(reporter, R"({"f":"t"})", Lib::PORT_IN);
  EXPECT_TRUE(Queue::runMainUntil([&] { return lib->focus == "t"; }, 2s));
  EXPECT_EQ(focuses(), (Cmds{"c", "t"}));
}

// A flood that goes on: the port's socket is read a batch a turn, so the main queue's other work
// runs meanwhile, and the watcher is heard while it lasts.
TEST_F(NavPort, AFloodHoldsTheMainQueueABatchAtATime) {
  report(R"({"f":"c"})");
  Stranger flood({.text = R"({"f":"s"})", .limit = 20s});
  for (int i = 0; i < 500 && portDrops() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(portDrops(), 0);
  bool ran = false, ranDuringFlood = false;
  // Work queued behind a turn of reading.
  Queue::main().async([&] {
    Queue::main().async([&] {
      ran = true;
      ranDuringFlood = flood.running();
    });
  });
  sendTo(reporter, R"({"f":"t"})", Lib::PORT_IN);
  Queue::runMainUntil([&] { return ran && lib->focus == "t"; }, 5s);
  const bool flooding = flood.running();
  flood.stop();
  EXPECT_TRUE(ranDuringFlood);
  EXPECT_TRUE(flooding) << flood.sent() << " sent";
  EXPECT_EQ(focuses(), (Cmds{"c", "t"}));
}

// The watcher's socket closed, another user takes its port: heard neither on the port's socket
// connected to that port, which closes, nor on the port's own.
TEST_F(NavPort, AStrangerOnTheWatchersOldPortIsNotHeard) {
  const int old = loopbackUdp(0);
  const auto port = static_cast<uint16_t>(Socket::boundPort(old));
  sendTo(old, R"({"f":"c"})", Lib::PORT_IN);
  ASSERT_TRUE(Queue::runMainUntil([&] { return lib->focus == "c"; }, 2s));
  ASSERT_EQ(peerPorts(), std::vector<uint16_t>{port});
  ::close(old);
  Stranger s({.text = R"({"f":"s"})", .count = 3, .from = port});
  ASSERT_TRUE(s.wait());
  Queue::runMainFor(50ms);
  EXPECT_EQ(focuses(), Cmds{"c"});
  EXPECT_TRUE(peerPorts().empty());
  report(R"({"f":"t"})");
  EXPECT_EQ(focuses(), (Cmds{"c", "t"}));
}

// What of the watcher's still waits at the port's own socket once its socket of its own has
// brought newer reports was sent before them: dropped, not taken after them.
TEST_F(NavPort, TheWatchersOlderReportsAtThePortDoNotFollowItsNewerOnes) {
  sendTo(reporter, R"({"f":"c"})", Lib::PORT_IN);
  Stranger s({.text = "x", .count = Lib::BATCH + 10});
  ASSERT_TRUE(s.wait());
  sendTo(reporter, R"({"f":"t"})", Lib::PORT_IN);  // a batch behind
  lib->readable();
  ASSERT_EQ(lib->focus, "c");
  sendTo(reporter, R"({"f":"s"})", Lib::PORT_IN);
  lib->rsrc->suspend();
  ASSERT_TRUE(Queue::runMainUntil([&] { return lib->focus == "s"; }, 2s));
  lib->rsrc->resume();
  Queue::runMainFor(50ms);
  EXPECT_EQ(focuses(), (Cmds{"c", "s"}));
}

TEST_F(NavWatcher, StartedOnceBesideTheRulesAndItsExitSeen) {
  ::unsetenv("MAROVEK_NOWATCH");
  const std::string bin = home.dir + "/watcher.sh";
  home.write("watcher.sh", "#!/bin/sh\nread x || exit 3\n");
  std::filesystem::permissions(bin, std::filesystem::perms::owner_all);
  ::setenv("MAROVEK_LIBWATCH", bin.c_str(), 1);
  // A watcher heard 5 s ago that this core did not start: left alone.
  lib->watchSeen = nowMs() - 5000;
  lib->setOpen("usb", true);
  EXPECT_FALSE(logged("LIBRARY: смотритель запущен"));
  lib->watchSeen = 0;
  lib->setOpen("usb", true);
  EXPECT_EQ(count("LIBRARY: смотритель запущен "), 1u);
  lib->setOpen("usb", true);
  // stdin is /dev/null, so the stand-in exits at once with status 3.
  EXPECT_TRUE(Queue::runMainUntil([&] { return logged("LIBRARY: смотритель вышел (3)"); }, 5s));
  lib->setOpen("usb", true);
  EXPECT_EQ(count("LIBRARY: смотритель запущен "), 2u);
  EXPECT_TRUE(Queue::runMainUntil([&] { return count("LIBRARY: смотритель вышел") == 2; }, 5s));
  // Switched off: never started.
  ::setenv("MAROVEK_NOWATCH", "", 1);
  lib->setOpen("usb", true);
  lib->setOpen("p2", true);
  EXPECT_EQ(count("LIBRARY: смотритель запущен "), 2u);
}

}  // namespace
}  // namespace marovek::test
