// The DNS-SD lookup with a daemon slow to answer, as a busy one is: every message of the system
// bus reaches this process late, so each call to the daemon takes that much longer. A program of
// its own, as D-Bus reads the bus's address once in a process; the announcements are made by
// other programs on the real bus.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "platform/Queue.h"
#include "platform/Spawn.h"
#include "platform/dnssd/DnsServiceLookup.h"
#include "tests/platform/dnssd/SlowBus.h"

namespace marovek {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* REAL_BUS = "unix:path=/run/dbus/system_bus_socket";

// Announcements of one type by avahi-publish on this host, one program each, on the real bus.
class Crowd {
 public:
  Crowd(const std::string& type, int n) {
    for (int i = 0; i < n; ++i) {
      Spawn::Options o;
      o.open(0, "/dev/null", O_RDONLY).open(1, "/dev/null", O_WRONLY);
      o.open(2, "/dev/null", O_WRONLY).setEnv("DBUS_SYSTEM_BUS_ADDRESS", REAL_BUS);
      pids_.push_back(Spawn::start("/usr/bin/avahi-publish",
                                   {"-s", "Crowd-" + std::to_string(i), type, "49152"}, o));
    }
  }
  ~Crowd() {
    for (pid_t p : pids_)
      if (p > 0) ::kill(p, SIGTERM);
    for (pid_t p : pids_)
      if (p > 0) ::waitpid(p, nullptr, 0);
  }
  bool ok() const {
    for (pid_t p : pids_)
      if (p <= 0) return false;
    return true;
  }

 private:
  std::vector<pid_t> pids_;
};

// Waits until a browse lists `n` names of the type.
bool listed(const std::string& type, size_t n) {
  const auto end = Clock::now() + 20s;
  while (Clock::now() < end) {
    auto r = Process::runTool(
        "/usr/bin/env", {"DBUS_SYSTEM_BUS_ADDRESS=" + std::string(REAL_BUS), "/usr/bin/timeout",
                         "5", "/usr/bin/avahi-browse", "-t", "-p", "-k", type});
    size_t found = 0;
    for (size_t at = 0; (at = r.out.find("\n+;", at)) != std::string::npos; ++at) ++found;
    if (r.out.starts_with("+;")) ++found;
    if (found >= n) return true;
  }
  return false;
}

std::optional<DnsServiceLookup::Result> lookup(const DnsServiceLookup::Options& o) {
  std::optional<DnsServiceLookup::Result> result;
  DnsServiceLookup::start(
      Queue::main(), o, [](const std::string& a) { return a == "127.0.0.1"; },
      [&](DnsServiceLookup::Result r) { result = std::move(r); });
  Queue::runMainUntil([&] { return result.has_value(); },
                      o.browse + o.resolve + o.query + DnsServiceLookup::SLACK + 2s);
  return result;
}

// As many announcements as a lookup resolves, all of this host, and a daemon whose every answer
// comes 5 ms late: the calls that start the twenty resolves take longer than a resolve may. The
// answers that came meanwhile count, so the first candidate in browse order wins, as a lookup
// that resolves only the first one finds.
TEST(SlowDaemon, FirstInBrowseOrderWinsWhileTheCallsOutlastTheSteps) {
  const std::string type = "_mkslow" + std::to_string(::getpid() % 10000) + "._tcp";
  Crowd crowd(type, 20);
  ASSERT_TRUE(crowd.ok());
  ASSERT_TRUE(listed(type, 20));

  test::SlowBus bus(5ms, "/tmp/slow-bus-" + std::to_string(::getpid()));
  ASSERT_TRUE(bus.ok());
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
  DnsServiceLookup::Options first;
  first.type = type;
  first.candidates = 1;
  auto reference = lookup(first);
  ASSERT_TRUE(reference && reference->name);

  DnsServiceLookup::Options all;
  all.type = type;
  const auto t0 = Clock::now();
  auto result = lookup(all);
  const auto took = Clock::now() - t0;
  ASSERT_TRUE(result);
  EXPECT_EQ(result->name, reference->name);
  EXPECT_LT(took, all.browse + all.resolve + all.query + DnsServiceLookup::SLACK);
  // The browse order held meanwhile.
  EXPECT_EQ(lookup(first)->name, reference->name);
  EXPECT_GE(bus.taken(), 6) << "the lookups did not go through the slow bus";
}

}  // namespace
}  // namespace marovek
