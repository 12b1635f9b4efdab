// The DNS-SD layer on a system bus that takes connections and never answers, as a stuck bus or
// daemon does: the daemon's calls wait there, and nothing of the caller's waits with them.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/Queue.h"
#include "platform/TimerSource.h"
#include "platform/dnssd/DnsServiceLookup.h"
#include "tests/StuckBus.h"

namespace marovek {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The longest gap between ticks of the main queue every 20 ms while it lives.
class Ticks {
 public:
  Ticks() : timer_(TimerSource::make(Queue::main(), [this] {
              longest_ = std::max(longest_, Clock::now() - last_);
              last_ = Clock::now();
            })) {
    timer_->schedule(20ms, 20ms);
    timer_->resume();
  }
  ~Ticks() { timer_->cancel(); }
  Clock::duration longest() const { return longest_; }

 private:
  Clock::time_point last_ = Clock::now();
  Clock::duration longest_{};
  std::shared_ptr<TimerSource> timer_;
};

// A stuck bus, the main queue's ticks watched, and the options and whole time limit of a
// lookup.
class StuckDaemon : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bus.ok()); }
  static DnsServiceLookup::Options options() {
    DnsServiceLookup::Options o;
    o.type = "_mkstuck._tcp";
    return o;
  }

  test::StuckBus bus;
  Ticks ticks;
  const DnsServiceLookup::Options o = options();
  const std::chrono::milliseconds limit = o.browse + o.resolve + o.query + DnsServiceLookup::SLACK;
};

// Ticks come on time all the while; each lookup answers none at its whole time limit, and one
// cancelled before that never answers.
TEST_F(StuckDaemon, LookupsHoldNeitherTheCallersQueueNorTheAnswerPastTheTimeLimit) {
  const double limitSeconds = std::chrono::duration<double>(limit).count();
  struct Outcome {
    bool done = false;
    std::optional<std::string> name;
    double seconds = 0;
  };
  std::vector<Outcome> outs(2);
  int cancelledAnswers = 0;
  const auto t0 = Clock::now();
  for (auto& out : outs)
    DnsServiceLookup::start(Queue::main(), o, [](const std::string&) { return true; },
                            [&out, t0](DnsServiceLookup::Result r) {
                              out.done = true;
                              out.name = std::move(r.name);
                              out.seconds =
                                  std::chrono::duration<double>(Clock::now() - t0).count();
                            });
  auto cancel = DnsServiceLookup::start(Queue::main(), o, [](const std::string&) { return true; },
                                        [&](DnsServiceLookup::Result) { ++cancelledAnswers; });
  const double started = std::chrono::duration<double>(Clock::now() - t0).count();
  Queue::runMainFor(300ms);
  cancel();
  Queue::runMainUntil([&] { return outs[0].done && outs[1].done; }, limit + 2s);
  Queue::runMainFor(300ms);

  EXPECT_GE(bus.taken(), 1) << "the lookup never reached the stuck bus";
  EXPECT_LT(started, 0.1);
  for (const auto& out : outs) {
    EXPECT_TRUE(out.done);
    EXPECT_EQ(out.name, std::nullopt);
    EXPECT_GE(out.seconds, limitSeconds - 0.1);
    EXPECT_LT(out.seconds, limitSeconds + 1);
  }
  EXPECT_EQ(cancelledAnswers, 0);
  EXPECT_LT(ticks.longest(), 200ms);
}

// The first lookup's call waits on the stuck bus for good (D-Bus has no limit for a bus that
// never authenticates); of twenty more, as many as may wait for the daemon do, and the rest
// answer none at once. Every one answers none, within its time limit.
TEST_F(StuckDaemon, LookupsBeyondTheFewWaitingForItAnswerNoneAtOnce) {
  int first = 0;
  DnsServiceLookup::start(Queue::main(), o, [](const std::string&) { return true; },
                          [&](DnsServiceLookup::Result) { ++first; });
  ASSERT_TRUE(Queue::runMainUntil([&] { return bus.taken() >= 1; }, 2s));
  const int n = 20;
  int answered = 0, named = 0;
  for (int i = 0; i < n; ++i)
    DnsServiceLookup::start(Queue::main(), o, [](const std::string&) { return true; },
                            [&](DnsServiceLookup::Result r) {
                              ++answered;
                              named += r.name.has_value();
                            });
  Queue::runMainFor(100ms);
  EXPECT_EQ(answered, n - DnsServiceLookup::MAX_WAITING);
  Queue::runMainUntil([&] { return answered == n && first == 1; }, limit + 2s);
  EXPECT_EQ(answered, n);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(named, 0);
  EXPECT_LT(ticks.longest(), 200ms);
}

}  // namespace
}  // namespace marovek
