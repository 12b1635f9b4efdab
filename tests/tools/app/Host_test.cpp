/*
 * Tests the Host, which starts the core as a child process, logs its output, counts crashes and
 * starts it again after a delay. The children are real processes that follow a script file and
 * record each start in another file. Restart delays run on a virtual clock, but process starts and
 * exits take real time and are handled on the main queue. The tests therefore alternate between
 * advancing the clock and pumping the queue.
 */
#include "tools/app/Host.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Queue.h"
#include "platform/VirtualClock.h"
#include "shared/JS.h"

namespace marovek::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A bundle and a home folder of their own, test_child as the core, time on a virtual clock.
class HostTest : public ::testing::Test {
 protected:
  // Runs before a test makes its Host, so the children inherit the two variables and the Host
  // finds the virtual clock installed.
  void SetUp() override {
    char tmpl[] = "/tmp/host_test_XXXXXX";
    root = ::mkdtemp(tmpl);
    bundle = root + "/bundle";
    home = root + "/home";
    fs::create_directories(bundle + "/resources");
    fs::create_directories(home);
    startFile = root + "/starts";
    scriptFile = root + "/script";
    script("");
    ::setenv("TEST_CHILD_START", startFile.c_str(), 1);
    ::setenv("TEST_CHILD_SCRIPT", scriptFile.c_str(), 1);
    Clock::install(&clock);
  }
  // The host goes first, while its clock and folders still exist; only then is the virtual clock
  // removed.
  void TearDown() override {
    host.reset();
    Clock::install(nullptr);
    ::unsetenv("TEST_CHILD_START");
    ::unsetenv("TEST_CHILD_SCRIPT");
    fs::remove_all(root);
  }

  // The temporary stream closes at the end of the statement, so the text is on disk before a child
  // can read it.
  void script(const std::string& text) { std::ofstream(scriptFile) << text; }

  // The new Host is built before the old one is destroyed, so a test that makes several resets
  // host in between. The messages in lines are not cleared.
  Host& make(std::string coreBin = TEST_CHILD_EXE) {
    host = std::make_unique<Host>(Host::Config{
        bundle, home, std::move(coreBin), [this](const std::string& l) { lines.push_back(l); }});
    return *host;
  }

  // A line that does not parse, such as one still being written, is skipped; callers poll until
  // the count is right.
  std::vector<JS> starts() {
    std::vector<JS> out;
    std::ifstream f(startFile);
    for (std::string line; std::getline(f, line);)
      if (auto v = JS::parse(line)) out.push_back(*v);
    return out;
  }

  // Waits in real time, as a process exit does not depend on the virtual clock. exits() is a
  // running total, so a test with several exits passes a growing n.
  void waitExits(size_t n) {
    ASSERT_TRUE(Queue::runMainUntil([&] { return host->exits() >= n; }, 20s)) << n;
  }

  // The next core starts exactly `delay` after the exit just handled.
  void expectNextStartAfter(std::chrono::milliseconds delay) {
    // Checks both sides of the delay: for 2000 ms the old pid must still stand at 1999 ms, and a
    // new one must appear once the last millisecond has passed.
    pid_t before = host->pid();
    clock.advance(delay - 1ms);
    Queue::runMainFor(20ms);
    EXPECT_EQ(host->pid(), before) << "started before " << delay.count() << " ms";
    clock.advance(1ms);
    ASSERT_TRUE(Queue::runMainUntil([&] { return host->pid() != before; }, 5s))
        << "not started after " << delay.count() << " ms";
  }

  VirtualClock clock;
  std::string root, bundle, home, startFile, scriptFile;
  std::vector<std::string> lines;
  std::unique_ptr<Host> host;
};

// MAROVEK_LINK is set beforehand to show that the Host replaces an inherited value, while other
// variables pass through. Both output descriptors of the child must point at the log file.
TEST_F(HostTest, RunsTheCoreWithItsArgumentsFolderEnvironmentAndLog) {
  ::setenv("MAROVEK_LINK", "inherited", 1);
  script("say core line\n");
  Host& h = make();
  h.start();
  ASSERT_TRUE(Queue::runMainUntil([&] { return starts().size() == 1; }, 10s));
  JS s = starts()[0];
  EXPECT_EQ(s["argv"]->text(), JS(JS::Array{TEST_CHILD_EXE, "--log"}).text());
  // The child's working directory has symbolic links resolved, so the expected path must be
  // resolved too.
  EXPECT_EQ(*s["cwd"]->string(), fs::canonical(bundle + "/resources").string());
  const JS& env = *s["env"];
  EXPECT_EQ(jsStr(env["MAROVEK_APP"]), "1");
  EXPECT_EQ(jsStr(env["MAROVEK_LIBWATCH"]), bundle + "/MAROVEK Library");
  EXPECT_EQ(jsStr(env["MAROVEK_BRIDGE"]), bundle + "/MAROVEK Bridge");
  EXPECT_EQ(jsStr(env["MAROVEK_LINK"]), bundle + "/MAROVEK Link");
  EXPECT_EQ(jsStr(env["PATH"]), "/usr/bin:/bin:/usr/sbin:/sbin");
  EXPECT_EQ(jsStr(env["TEST_CHILD_SCRIPT"]), scriptFile);  // the rest is inherited
  std::string log = home + "/Library/Logs/tarnwick-helper.log";
  EXPECT_EQ(h.logFile(), log);
  for (int fd : {1, 2})
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(h.pid()) + "/fd/" + std::to_string(fd)),
              log);
  // The child writes on its own time, so the log is read again until the text is there.
  ASSERT_TRUE(Queue::runMainUntil(
      [&] {
        std::stringstream b;
        b << std::ifstream(log).rdbuf();
        return b.str() == "core line\n";
      },
      10s));
  h.stop();
  EXPECT_FALSE(h.running());
  ::unsetenv("MAROVEK_LINK");
}

// Exit codes 0 and 15 are no crashes; code 3 and death by a signal are. Ending on signal 15
// differs from exiting with code 15. The next start follows after 2 seconds either way.
TEST_F(HostTest, ExitTable) {
  struct Case {
    const char* script;
    size_t crashes;
  };
  for (const Case& c : {Case{"exit 0", 0}, Case{"exit 15", 0}, Case{"exit 3", 1},
                        Case{"signal 9", 1}, Case{"signal 15", 1}}) {
    SCOPED_TRACE(c.script);
    script(c.script);
    Host& h = make();
    h.start();
    waitExits(1);
    EXPECT_EQ(h.coreCrashes(), c.crashes);
    // Emptied before the restart, or the next core would exit at once as well.
    script("");
    expectNextStartAfter(2000ms);
    h.stop();
    host.reset();
  }
}

// A third crash less than 60 seconds after the first of the three raises the delay to 10 seconds
// and adds one message. The crashes at 0, 25 and 50 span 50 seconds and are slowed down; those at
// 70, 100 and 130 span 60, so the delay is 2 seconds again.
TEST_F(HostTest, CrashesCloseTogetherSlowTheRestartsDown) {
  Host& h = make();
  h.start();
  int64_t t0 = Clock::current().timerNs();
  size_t exits = 0;
  struct Step {
    int at;  // seconds since the first start
    int delayMs;
    size_t lines;
  };
  for (Step s : {Step{0, 2000, 0}, Step{25, 2000, 0}, Step{50, 10000, 1}, Step{70, 10000, 2},
                 Step{100, 10000, 3}, Step{130, 2000, 3}}) {
    SCOPED_TRACE(s.at);
    int64_t now = Clock::current().timerNs() - t0;
    // The times are absolute, and waiting for the last restart has already moved the clock. After
    // the crash at 0 it stands at 2 seconds, so 23 more lead to 25.
    clock.advance(std::chrono::nanoseconds(int64_t(s.at) * 1'000'000'000 - now));
    ASSERT_TRUE(Queue::runMainUntil([&] { return h.running(); }, 5s));
    ::kill(h.pid(), SIGKILL);
    waitExits(++exits);
    EXPECT_EQ(lines.size(), s.lines);
    expectNextStartAfter(std::chrono::milliseconds(s.delayMs));
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "MAROVEK Helper: ядро падает часто — перезапуск реже");
  h.stop();
}

// A requested restart takes the same path as another exit: the core ends and the next one starts
// after the usual 2 seconds.
TEST_F(HostTest, RestartEndsTheCoreAndTheNextFollows) {
  Host& h = make();
  h.start();
  ASSERT_TRUE(Queue::runMainUntil([&] { return starts().size() == 1; }, 10s));
  h.restart();
  waitExits(1);
  expectNextStartAfter(2000ms);
  h.stop();
}

// The stop must cancel the restart already scheduled. The clock then moves 60 seconds, well beyond
// even the slow delay of 10.
TEST_F(HostTest, StopDuringAPendingStartStartsNothing) {
  Host& h = make();
  h.start();
  ASSERT_TRUE(Queue::runMainUntil([&] { return h.running(); }, 5s));
  ::kill(h.pid(), SIGKILL);
  waitExits(1);
  // The Host keeps the pid of the dead core, so an unchanged pid proves that nothing was started.
  pid_t old = h.pid();
  h.stop();
  clock.advance(60s);
  Queue::runMainFor(50ms);
  EXPECT_EQ(h.pid(), old);
  EXPECT_TRUE(h.stopping());
}

// The core ignores signal 15, so stop needs a signal that cannot be ignored. The core must be gone
// when stop returns, as nothing is pumped before the check.
TEST_F(HostTest, StopEndsACoreDeafToTerminate) {
  script("ignore 15\n");
  Host& h = make();
  h.start();
  ASSERT_TRUE(Queue::runMainUntil([&] { return starts().size() == 1; }, 10s));
  Queue::runMainFor(100ms);  // the script has run
  h.stop();
  EXPECT_FALSE(h.running());
  clock.advance(60s);
  Queue::runMainFor(50ms);
  EXPECT_EQ(starts().size(), 1u);
}

// Unlike a crash, a failed start schedules no new attempt: after 60 seconds there is still one
// message and the pid is 0.
TEST_F(HostTest, MissingCoreIsReportedOnceAndNotRetried) {
  Host& h = make(bundle + "/MAROVEK Core");
  h.start();
  clock.advance(60s);
  Queue::runMainFor(50ms);
  EXPECT_EQ(h.pid(), 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "MAROVEK Helper: не запустил помощника: No such file or directory");
}

// A log of exactly LOG_LIMIT bytes stays, and ".1" keeps its 5 bytes "older". One byte more moves
// the log to ".1", replacing the older copy, and a new empty log begins.
TEST_F(HostTest, TheLogRotatesOnlyPastItsLimit) {
  std::string log = home + "/Library/Logs/tarnwick-helper.log";
  fs::create_directories(home + "/Library/Logs");
  for (auto [size, rotated] : {std::pair{Host::LOG_LIMIT, false}, {Host::LOG_LIMIT + 1, true}}) {
    SCOPED_TRACE(size);
    std::ofstream(log + ".1") << "older";
    // Opening for append creates the file if it is absent; the resizes then give it the exact size
    // without writing that much data.
    std::ofstream(log, std::ios::app).flush();
    fs::resize_file(log, 0);
    fs::resize_file(log, size_t(size));
    Host& h = make();
    // The script is empty, so the core adds no output and the sizes below show the rotation alone.
    h.launch();
    h.stop();
    host.reset();
    EXPECT_EQ(fs::file_size(log), rotated ? 0u : size_t(size));
    EXPECT_EQ(fs::file_size(log + ".1"), rotated ? size_t(size) : 5u);
  }
}

// A disabled copy that already exists is never overwritten; its original then stays under the old
// name. Files not on the Host's list are left alone, and none is created for an agent that was not
// installed.
TEST_F(HostTest, OldLaunchAgentsAreRenamedUnlessADisabledCopyExists) {
  std::string dir = home + "/Library/LaunchAgents/";
  Host::retireOldInstall(home);  // no folder at all: nothing happens
  fs::create_directories(dir);
  std::ofstream(dir + "com.brantle.tarnwick-helper.plist") << "a";
  std::ofstream(dir + "com.brantle.kq-serato-keys.plist") << "b";
  std::ofstream(dir + "com.brantle.kq-serato-keys.plist.disabled") << "old";
  std::ofstream(dir + "com.other.plist") << "c";
  Host::retireOldInstall(home);
  EXPECT_FALSE(fs::exists(dir + "com.brantle.tarnwick-helper.plist"));
  EXPECT_TRUE(fs::exists(dir + "com.brantle.tarnwick-helper.plist.disabled"));
  EXPECT_TRUE(fs::exists(dir + "com.brantle.kq-serato-keys.plist"));
  std::stringstream old;
  old << std::ifstream(dir + "com.brantle.kq-serato-keys.plist.disabled").rdbuf();
  EXPECT_EQ(old.str(), "old");
  EXPECT_FALSE(fs::exists(dir + "com.brantle.marovek-helper-menu.plist.disabled"));
  EXPECT_TRUE(fs::exists(dir + "com.other.plist"));
}

}  // namespace
}  // namespace marovek::app
