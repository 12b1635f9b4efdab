// The core's DNS-SD announcement, as avahi-browse sees it.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "platform/Process.h"
#include "platform/Queue.h"
#include "tests/Release.h"
#include "tests/StuckBus.h"
#include "tests/tools/core/program/CoreRun.h"
#include "tools/core/serato/RemoteServer.h"

namespace marovek::test {
namespace {

using namespace std::chrono_literals;

// Resolved entries of the remote's service type that carry this port.
std::vector<std::string> browse(uint16_t port) {
  // avahi-browse can wait for ever on a resolver of a service withdrawn while it looks.
  auto r = Process::runTool("/usr/bin/timeout",
                            {"10", "/usr/bin/avahi-browse", "-rpt", "_SeratoIOSRemote._tcp"});
  std::vector<std::string> hits;
  std::istringstream lines(r.out);
  for (std::string l; std::getline(lines, l);)
    if (l.starts_with("=;") && l.find(";" + std::to_string(port) + ";") != std::string::npos)
      hits.push_back(l);
  return hits;
}

// Serves the main queue meanwhile, for a server in this process.
bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    Queue::runMainFor(200ms);
  }
  return ok();
}

TEST(CoreAnnounce, ListedWhileRunningAndWithdrawnAtShutdown) {
  CoreRun run;
  // The fixture turns the announcement off; run the core without that variable.
  run.startVia("/usr/bin/env", {"-u", "MAROVEK_NO_ADVERTISE", CORE}, {{"MAROVEK_NO_IO", "1"}});
  auto port = remotePort(run);
  ASSERT_TRUE(port) << run.output();
  std::vector<std::string> hits;
  ASSERT_TRUE(eventually([&] { return !(hits = browse(*port)).empty(); }, 15s));
  // The name is "<peer> @ <host>", escaped by avahi-browse; the TXT record is empty.
  const std::string host = RemoteServer::hostName();
  EXPECT_NE(hits[0].find(";tarnwick-helper\\032\\064\\032" + host + ";_SeratoIOSRemote._tcp;"),
            std::string::npos)
      << hits[0];
  EXPECT_TRUE(hits[0].ends_with(";" + std::to_string(*port) + ";")) << hits[0];
  ::kill(run.pid, SIGTERM);
  auto st = run.wait(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->value(), 0);
  EXPECT_TRUE(eventually([&] { return browse(*port).empty(); }, 15s));
}

TEST(CoreAnnounce, NotListedWithNoAdvertise) {
  {
    CoreRun run;
    run.start({}, {{"MAROVEK_NO_IO", "1"}});
    auto port = remotePort(run);
    ASSERT_TRUE(port) << run.output();
    // Long enough for a registration to have shown up in the test above.
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(browse(*port).empty());
  }
  // The same browse lists a core started without the variable.
  CoreRun run;
  run.startVia("/usr/bin/env", {"-u", "MAROVEK_NO_ADVERTISE", CORE}, {{"MAROVEK_NO_IO", "1"}});
  auto port = remotePort(run);
  ASSERT_TRUE(port) << run.output();
  EXPECT_TRUE(eventually([&] { return !browse(*port).empty(); }, 15s));
}

// The mDNS daemon stuck: the system bus takes the core's connection and never answers, so the
// announcement's calls wait for the bus's time-out. The core opens Serato's port within its
// usual start-up time all the same, and its main queue answers a SIGTERM at once.
TEST(CoreAnnounce, AStuckDaemonHoldsNeitherTheCoreNorItsEnd) {
  StuckBus bus;
  ASSERT_TRUE(bus.ok());
  CoreRun run;
  run.startVia("/usr/bin/env", {"-u", "MAROVEK_NO_ADVERTISE", CORE},
               {{"MAROVEK_NO_IO", "1"}, {"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}});
  ASSERT_TRUE(remotePort(run)) << run.output();
  EXPECT_TRUE(waitUntil([&] { return bus.taken() >= 1; }, 5s))
      << "the announcement never reached the stuck bus";
  const auto t0 = std::chrono::steady_clock::now();
  ::kill(run.pid, SIGTERM);
  auto st = run.wait(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->value(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}
MAROVEK_RELEASE_TOO(CoreAnnounce, AStuckDaemonHoldsNeitherTheCoreNorItsEnd);

TEST(RemoteServerAnnounce, StopWithdrawsAndStartAnnouncesAgain) {
  auto server = std::make_shared<RemoteServer>("serato-test-" + std::to_string(::getpid()));
  server->start(true);
  ASSERT_TRUE(server->announced());
  ASSERT_TRUE(eventually([&] { return !browse(server->port).empty(); }, 15s));
  const uint16_t first = server->port;
  server->stop();
  EXPECT_FALSE(server->announced());
  EXPECT_TRUE(eventually([&] { return browse(first).empty(); }, 15s));
  // A re-announce advertises the new port.
  server->start(true);
  EXPECT_TRUE(eventually([&] { return !browse(server->port).empty(); }, 15s));
  server->stop();
}

}  // namespace
}  // namespace marovek::test
