#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include "platform/Socket.h"
#include "tests/tools/core/program/CoreRun.h"
#include "tools/core/host/Mapping.h"

namespace marovek::test {
namespace {

using namespace std::chrono_literals;

TEST(CoreStart, MappingXmlIsAToolRun) {
  // A busy remote port would make any server start fail: the tool run must not try.
  int busy = Socket::listenTcp({.host = "0.0.0.0", .port = 0});
  ASSERT_GE(busy, 0);
  const std::string port = std::to_string(Socket::boundPort(busy));
  struct Case {
    std::vector<std::string> args;
    CoreRun::Env env;
  };
  const std::vector<Case> cases = {
      {{"--mapping-xml"}, {{"MAROVEK_REMOTE_PORT", port}}},
      {{"--log", "--mapping-xml"}, {{"MAROVEK_REMOTE_PORT", port}}},
      {{"--mapping-xml", "--log"}, {{"MAROVEK_REMOTE_PORT", port}, {"MAROVEK_APP", "1"}}},
  };
  for (const auto& c : cases) {
    CoreRun run;
    run.start(c.args, c.env);
    auto st = run.wait(START_LIMIT);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->value(), 0);
    EXPECT_EQ(run.output(), Mapping::buildXml()) << c.args.front();
  }
  ::close(busy);
}

TEST(CoreStart, BusyRemotePortExitsWithItsLine) {
  int busy = Socket::listenTcp({.host = "0.0.0.0", .port = 0});
  ASSERT_GE(busy, 0);
  CoreRun run;
  run.start({}, {{"MAROVEK_REMOTE_PORT", std::to_string(Socket::boundPort(busy))},
                 {"MAROVEK_NO_IO", "1"}});
  auto st = run.wait(START_LIMIT);
  ::close(busy);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->value(), 1);
  EXPECT_EQ(run.output(), "не открыл порт для Serato: Remote: не открыл порт\n");
}

// Reads the remote port from the start line, which carries the log's time prefix.
std::optional<int> announcedPort(const std::string& out) {
  static const std::regex line(
      R"((^|\n)(1[0-2]|[1-9]):[0-5]\d:[0-5]\d [AP]M Core: жду Serato на порту (\d+)\n)");
  std::smatch m;
  if (!std::regex_search(out, m, line)) return std::nullopt;
  return std::stoi(m[3]);
}

// Writes of an earlier core killed in the middle leave their temporaries in the support folder;
// the next start removes them, and only them.
TEST(CoreStart, TemporariesOfKilledWritesAreRemoved) {
  CoreRun run;
  const std::string support = run.dir.path + "/support";
  std::filesystem::create_directories(support);
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string dead = std::to_string(gone);
  const std::vector<std::string> stale = {".controllers.json.tmp-" + dead + "-0-0",
                                          ".devices.json.tmp-" + dead + "-4-1"};
  // Ours (the test's): a running writer.
  const std::string running = ".eq-maps.json.tmp-" + std::to_string(::getpid()) + "-0-0";
  for (const auto& name : stale) std::ofstream(support + "/" + name) << "{}";
  std::ofstream(support + "/" + running) << "{}";
  std::ofstream(support + "/controllers.json") << "{}";
  run.start({}, {{"MAROVEK_NO_IO", "1"}});
  ASSERT_TRUE(run.waitFor("на порту", START_LIMIT)) << run.output();
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(support))
    left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{running, "controllers.json"}));
}

TEST(CoreStart, RemotePortAndSigterm) {
  int probe = Socket::listenTcp({.host = "0.0.0.0", .port = 0});
  ASSERT_GE(probe, 0);
  const int free = Socket::boundPort(probe);
  ::close(probe);
  struct Case {
    std::optional<std::string> value;
    int port;  // 0: any ephemeral port
  };
  const std::vector<Case> cases = {
      {"+" + std::to_string(free), free}, {"0", 0}, {"70000", 0}, {"word", 0}, {std::nullopt, 0},
  };
  for (const auto& c : cases) {
    CoreRun run;
    CoreRun::Env env = {{"MAROVEK_NO_IO", "1"}};
    if (c.value) env.emplace_back("MAROVEK_REMOTE_PORT", *c.value);
    run.start({}, env);
    ASSERT_TRUE(run.waitFor("на порту", START_LIMIT)) << run.output();
    auto port = announcedPort(run.output());
    ASSERT_TRUE(port) << run.output();
    if (c.port)
      EXPECT_EQ(*port, c.port);
    else
      EXPECT_GT(*port, 0);
    // SIGTERM is taken over right after the start line; give the core that moment.
    std::this_thread::sleep_for(300ms);
    // Stopping takes the server down at once and exits 0.3 s later; a second SIGTERM while
    // stopping changes nothing.
    auto sent = std::chrono::steady_clock::now();
    ::kill(run.pid, SIGTERM);
    if (c.value && *c.value == "word") {
      std::this_thread::sleep_for(100ms);
      ::kill(run.pid, SIGTERM);
    }
    auto st = run.wait(5s);
    auto took = std::chrono::steady_clock::now() - sent;
    ASSERT_TRUE(st);
    EXPECT_EQ(st->value(), 0);
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 1500ms);
  }
}

TEST(CoreStart, ExitsWhenItsParentGoesAway) {
  // Adopt the orphaned core so that we can reap it and time its exit.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  CoreRun run;
  // The shell goes away only once the core has taken note of its parent.
  run.startVia(
      "/bin/sh",
      {"-c", "\"$0\" & echo $! > \"$1/pid\"; while [ ! -f \"$1/go\" ]; do sleep 0.05; done", CORE,
       run.dir.path},
      {{"MAROVEK_NO_IO", "1"}});
  ASSERT_TRUE(run.waitFor("на порту", START_LIMIT)) << run.output();
  std::this_thread::sleep_for(300ms);
  std::ofstream(run.dir.path + "/go").put('\n');
  pid_t shell = run.pid;
  ASSERT_TRUE(Process::wait(shell, 10s));
  auto gone = std::chrono::steady_clock::now();
  run.pid = std::stoi(slurp(run.dir.path + "/pid"));
  auto st = run.wait(6s);
  auto took = std::chrono::steady_clock::now() - gone;
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_TRUE(st) << run.output();
  EXPECT_EQ(st->value(), 0);
  EXPECT_LT(took, 2800ms);
  EXPECT_NE(run.output().find(" приложение помощника закрылось — выхожу\n"), std::string::npos)
      << run.output();
}

}  // namespace
}  // namespace marovek::test
