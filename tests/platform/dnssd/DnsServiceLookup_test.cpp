#include "platform/dnssd/DnsServiceLookup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Queue.h"
#include "platform/dnssd/DnsServiceRegistration.h"

namespace marovek {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A service type of this test process alone, so no other test's announcements take part.
std::string ownType() { return "_mk" + std::to_string(::getpid() % 100000) + "._tcp"; }

struct Outcome {
  bool done = false;
  std::optional<std::string> name;
  std::vector<std::string> others;
  double seconds = 0;
};

Outcome lookup(DnsServiceLookup::Options o, DnsServiceLookup::Match match) {
  Outcome out;
  auto t0 = Clock::now();
  DnsServiceLookup::start(Queue::main(), o, std::move(match), [&](DnsServiceLookup::Result r) {
    out.done = true;
    out.name = std::move(r.name);
    out.others = std::move(r.others);
    out.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  });
  Queue::runMainUntil([&] { return out.done; }, 20s);
  return out;
}

Outcome lookup(const std::string& type, DnsServiceLookup::Match match) {
  DnsServiceLookup::Options o;
  o.type = type;
  return lookup(std::move(o), std::move(match));
}

// The service announced on this host and served on the main queue, given a moment to settle.
std::unique_ptr<DnsServiceRegistration> announce(const std::string& type, const std::string& name) {
  DnsServiceRegistration::Service s;
  s.name = name;
  s.type = type;
  s.port = 49152;
  auto reg = DnsServiceRegistration::create(s, nullptr);
  if (!reg) return reg;
  reg->serveOn(Queue::main());
  Queue::runMainFor(500ms);
  return reg;
}

TEST(DnsServiceLookup, FindsTheAnnouncedNameOfAMatchingHostWithinItsTimeLimits) {
  const std::string type = ownType(), name = "Phone " + std::to_string(::getpid());
  auto reg = announce(type, name);
  ASSERT_TRUE(reg);

  // The default host of this machine answers with the loopback address.
  auto found = lookup(type, [](const std::string& a) { return a == "127.0.0.1"; });
  ASSERT_TRUE(found.done);
  EXPECT_EQ(found.name, name);
  EXPECT_GE(found.seconds, 1.4);

  // Candidates, but no address that matches: none, once the resolve and address steps ran out,
  // and the candidate is told to be another host's.
  auto none = lookup(type, [](const std::string&) { return false; });
  ASSERT_TRUE(none.done);
  EXPECT_EQ(none.name, std::nullopt);
  EXPECT_EQ(none.others, std::vector<std::string>{name});
  EXPECT_LT(none.seconds, 1.5 + 0.8 + 0.8 + 2);
  reg->withdraw();
}

// A try resolves its first candidates and tells which were other hosts'; the next passes over
// those and resolves the ones after them.
TEST(DnsServiceLookup, NamesToSkipArePassedOverAndOtherHostsAreTold) {
  const std::string type = "_mk" + std::to_string(::getpid() % 100000) + "s._tcp";
  std::vector<std::unique_ptr<DnsServiceRegistration>> regs;
  std::vector<std::string> all;
  for (const char* n : {"Mac ", "TV ", "Phone "}) {
    all.push_back(n + std::to_string(::getpid()));
    regs.push_back(announce(type, all.back()));
    ASSERT_TRUE(regs.back());
  }
  DnsServiceLookup::Options o;
  o.type = type;
  o.candidates = 2;
  auto first = lookup(o, [](const std::string&) { return false; });
  ASSERT_TRUE(first.done);
  EXPECT_EQ(first.name, std::nullopt);
  ASSERT_EQ(first.others.size(), 2u);

  o.skip = first.others;
  auto second = lookup(o, [](const std::string& a) { return a == "127.0.0.1"; });
  ASSERT_TRUE(second.done);
  ASSERT_TRUE(second.name);
  EXPECT_TRUE(second.others.empty());
  std::vector<std::string> seen = first.others;
  seen.push_back(*second.name);
  std::sort(seen.begin(), seen.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(seen, all);
  for (auto& r : regs) r->withdraw();
}

TEST(DnsServiceLookup, CancelledLookupNeverAnswers) {
  const std::string type = "_mk" + std::to_string(::getpid() % 100000) + "c._tcp";
  auto reg = announce(type, "Gone " + std::to_string(::getpid()));
  ASSERT_TRUE(reg);
  DnsServiceLookup::Options o;
  o.type = type;
  int answers = 0;
  auto cancel = DnsServiceLookup::start(
      Queue::main(), o, [](const std::string&) { return true; },
      [&](DnsServiceLookup::Result) { ++answers; });
  ASSERT_TRUE(cancel);
  // Cancelled while it browses, and again while it asks for the candidate's addresses (none
  // matches, so that step takes its whole time): no answer either way.
  Queue::runMainFor(200ms);
  cancel();
  cancel = DnsServiceLookup::start(
      Queue::main(), o, [](const std::string&) { return false; },
      [&](DnsServiceLookup::Result) { ++answers; });
  Queue::runMainFor(1900ms);
  cancel();
  Queue::runMainFor(3s);
  EXPECT_EQ(answers, 0);
  cancel();  // after the end: nothing
  reg->withdraw();
}

TEST(DnsServiceLookup, NothingAnnouncedAnswersNoneAfterTheBrowse) {
  auto none = lookup("_mkempty" + std::to_string(::getpid() % 1000) + "._tcp",
                     [](const std::string&) { return true; });
  ASSERT_TRUE(none.done);
  EXPECT_EQ(none.name, std::nullopt);
  EXPECT_GE(none.seconds, 1.4);
  EXPECT_LT(none.seconds, 4);
}

}  // namespace
}  // namespace marovek
