/*
 * Runs the built helper as a real child process in a throwaway home and watches from outside,
 * through /proc, its log and its stderr, how it starts, replaces and ends its core. Each test
 * makes a HelperRun, which starts the helper, polls with waitFor() for the state it expects, then
 * stops the helper with end() and checks the exit status. Cores are found by name across the whole
 * process table, so a core started by anything else there would upset the counts, and the
 * destructor of HelperRun would kill it too.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Process.h"
#include "platform/Queue.h"
#include "platform/Spawn.h"
#include "tests/Release.h"
#include "tests/StuckBus.h"
#include "tools/app/Decode.h"
#include "tools/app/HttpClient.h"
#include "tools/app/Status.h"

namespace marovek {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string BIN = MAROVEK_BINARY_DIR "/bin";

// A missing or unreadable file gives an empty string, so callers can poll for content without
// checking that the file exists.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The pids of every "MAROVEK Core" in this process namespace.
std::vector<pid_t> cores() {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string comm = slurp(e.path().string() + "/comm");
    std::string stat = slurp(e.path().string() + "/stat");
    // A process that ends during the scan reads as empty and does not match. Zombies are told by
    // the state letter after the name in stat and left out, since a killed core not yet reaped
    // still has its entry.
    if (comm == "MAROVEK Core\n" && stat.find(") Z") == std::string::npos)
      out.push_back(std::stoi(name));
  }
  return out;
}

// Tries at once, then every 50 ms, and once more after the limit, so a condition met during the
// last sleep still counts. done may run many times and must bear that.
template <class F>
bool waitFor(F done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// "a\0b\0" gives {"a", "b"}: the last NUL closes an item and does not open an empty one.
std::vector<std::string> nulSplit(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < s.size()) {
    size_t end = s.find('\0', at);
    out.push_back(s.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

class HelperRun {
 public:
  explicit HelperRun(const std::string& exe) {
    char tmpl[] = "/tmp/marovek-helper-e2e-XXXXXX";
    home = ::mkdtemp(tmpl);
    err = home + "/stderr";
    Spawn::Options o;
    o.open(0, "/dev/null", O_RDONLY).open(1, err, O_WRONLY | O_CREAT | O_APPEND, 0644)
        .open(2, err, O_WRONLY | O_CREAT | O_APPEND, 0644);
    o.setEnv("HOME", home).setEnv("QT_QPA_PLATFORM", "offscreen");
    o.setEnv("MAROVEK_SUPPORT_DIR", home + "/support").setEnv("MAROVEK_NO_ADVERTISE", "1");
    pid = Spawn::start(exe, {}, o);
  }
  ~HelperRun() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      Process::wait(pid);
    }
    // A helper ended by SIGKILL cannot take its core along, so the cores are ended here.
    for (pid_t c : cores()) ::kill(c, SIGKILL);
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  // Empty when the helper still runs after 20 s; pid then stays set and the destructor kills it.
  // Once the helper is reaped pid is 0, so the destructor does not signal a number the system may
  // have given to another process.
  std::optional<ExitStatus> end(int sig) {
    ::kill(pid, sig);
    auto st = Process::wait(pid, 20s);
    if (st) pid = 0;
    return st;
  }

  std::string home, err;
  pid_t pid = -1;
};

TEST(HelperE2E, RunsTheRealCoreReplacesItAndTakesItAlongOnQuit) {
  HelperRun run(BIN + "/MAROVEK Helper");
  ASSERT_GT(run.pid, 0);
  // One core, read whole while it lives: the process table moves between two readings.
  pid_t core = 0;
  std::string cmdline, envText;
  fs::path cwd;
  ASSERT_TRUE(waitFor(
      [&] {
        std::vector<pid_t> now = cores();
        if (now.size() != 1) return false;
        core = now[0];
        const std::string proc = "/proc/" + std::to_string(core);
        std::error_code ec;
        cmdline = slurp(proc + "/cmdline");
        envText = slurp(proc + "/environ");
        cwd = fs::read_symlink(proc + "/cwd", ec);
        // A reading may fail if the core dies in between; the whole set is then taken again.
        return !cmdline.empty() && !envText.empty() && !ec;
      },
      20s));
  EXPECT_EQ(nulSplit(cmdline), (std::vector<std::string>{BIN + "/MAROVEK Core", "--log"}));
  EXPECT_EQ(cwd, fs::canonical(BIN + "/resources"));
  std::vector<std::string> env = nulSplit(envText);
  for (const std::string& want : std::vector<std::string>{"MAROVEK_APP=1", "MAROVEK_LIBWATCH=" + BIN + "/MAROVEK Library",
                           "MAROVEK_BRIDGE=" + BIN + "/MAROVEK Bridge",
                           "MAROVEK_LINK=" + BIN + "/MAROVEK Link",
                           "PATH=/usr/bin:/bin:/usr/sbin:/sbin"})
    EXPECT_NE(std::find(env.begin(), env.end(), want), env.end()) << want;
  std::string log = run.home + "/Library/Logs/tarnwick-helper.log";
  EXPECT_TRUE(waitFor([&] { return !slurp(log).empty(); }, 20s)) << "no core lines in the log";

  // The real core's /status body, fetched by the app's own client, decodes whole.
  std::optional<app::HttpReply> reply;
  ASSERT_TRUE(waitFor(
      [&] {
        bool done = false;
        app::HttpClient().get("/status", 2, [&](std::optional<app::HttpReply> r) {
          reply = std::move(r);
          done = true;
        });
        // The reply is delivered while the main queue runs. A core that does not answer with 200
        // yet just means another round.
        Queue::runMainUntil([&] { return done; }, 5s);
        return reply && reply->status == 200;
      },
      20s));
  auto status = app::Status::decode(reply->body);
  ASSERT_TRUE(status) << reply->body;
  EXPECT_EQ(status, app::decodeBody<app::Status>(reply->body));

  ::kill(core, SIGKILL);
  ASSERT_TRUE(waitFor(
      [&] {
        std::vector<pid_t> now = cores();  // one reading: the table moves between two
        return now.size() == 1 && now[0] != core;
      },
      20s));

  auto st = run.end(SIGTERM);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
  // No waiting here: the core must be gone by the time the helper has exited.
  EXPECT_TRUE(cores().empty());
}

TEST(HelperE2E, InterruptAlsoQuitsWithTheCore) {
  HelperRun run(BIN + "/MAROVEK Helper");
  ASSERT_TRUE(waitFor([] { return cores().size() == 1; }, 20s));
  auto st = run.end(SIGINT);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
  EXPECT_TRUE(cores().empty());
}

// The system bus stuck: it takes the app's connection for its sleep lock and never answers. The
// app goes without the lock after its second's time limit: its core runs within its usual
// start-up time, and a SIGTERM ends both.
TEST(HelperE2E, AStuckSystemBusHoldsNeitherTheAppNorItsCore) {
  // Declared before the helper, so it is up when the helper starts and outlives it.
  test::StuckBus bus("/tmp/marovek-stuck-bus-" + std::to_string(::getpid()));
  ASSERT_TRUE(bus.ok());
  HelperRun run(BIN + "/MAROVEK Helper");
  // 5 s, not the 20 s of the other tests, because a start held up by the bus is what must fail.
  ASSERT_TRUE(waitFor([] { return cores().size() == 1; }, 5s)) << slurp(run.err);
  EXPECT_GE(bus.taken(), 1) << "the app never asked the stuck bus for its lock";
  auto st = run.end(SIGTERM);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
  EXPECT_TRUE(waitFor([] { return cores().empty(); }, 5s));
}
MAROVEK_RELEASE_TOO(HelperE2E, AStuckSystemBusHoldsNeitherTheAppNorItsCore);

TEST(HelperE2E, MissingCoreIsOneLineAndNoRetry) {
  // A bundle holding the helper alone, in a build tree (so no move is offered).
  char tmpl[] = "/tmp/marovek-helper-bundle-XXXXXX";
  std::string tree = ::mkdtemp(tmpl), bundle = tree + "/bin";
  fs::create_directories(bundle);
  std::ofstream(tree + "/CMakeCache.txt").put('\n');
  fs::copy_file(BIN + "/MAROVEK Helper", bundle + "/MAROVEK Helper");
  fs::create_directories(bundle + "/resources");
  {
    // The inner scope ends the helper before its bundle is removed.
    HelperRun run(bundle + "/MAROVEK Helper");
    std::string line = "MAROVEK Helper: не запустил помощника: ";
    ASSERT_TRUE(waitFor([&] { return slurp(run.err).find(line) != std::string::npos; }, 20s));
    std::this_thread::sleep_for(3s);  // past the 2 s a restart would wait
    std::string err = slurp(run.err);
    // First and last match at the same place means the line stands there once.
    EXPECT_EQ(err.find(line), err.rfind(line)) << err;
    EXPECT_TRUE(cores().empty());
    auto st = run.end(SIGTERM);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 0);
  }
  fs::remove_all(tree);
}

}  // namespace
}  // namespace marovek
