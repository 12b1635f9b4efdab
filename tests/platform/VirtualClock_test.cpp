/*
 * Checks that a VirtualClock moves time only through advance, running due timers and delayed queue
 * work on the way. Callbacks record hrMs or count their runs, and the tests compare these with the
 * deadlines. Wall time is checked apart from monotonic time, and the last test checks that the
 * real clock is current again once the object's scope ends.
 */
#include "platform/VirtualClock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "platform/Queue.h"
#include "platform/TimerSource.h"

namespace marovek {
namespace {

using namespace std::chrono_literals;

TEST(VirtualClockTest, TimersAndDelayedWorkRunInDeadlineOrderAtTheirOwnTime) {
  VirtualClock clock;
  const double start = hrMs();
  std::vector<std::pair<std::string, long>> seen;
  auto note = [&](std::string what) { seen.emplace_back(what, std::lround(hrMs() - start)); };

  std::vector<std::shared_ptr<TimerSource>> timers;
  // Scheduled out of deadline order, so running them in the order they were added would fail the
  // test.
  for (auto [name, at] : {std::pair{"c", 3s}, std::pair{"a", 1s}, std::pair{"b", 2s}}) {
    auto t = TimerSource::make(Queue::main(), [&, name = std::string(name)] { note(name); });
    t->schedule(at);
    t->resume();
    timers.push_back(t);
  }
  Queue::main().asyncAfter(1500ms, [&] { note("later"); });
  // Same deadline as "a": runs after it, in the order added.
  Queue::main().asyncAfter(1s, [&] { note("a2"); });

  clock.advance(999ms);
  EXPECT_TRUE(seen.empty());
  // Ends at 3999 ms, yet each entry must carry its own deadline: hrMs has to read 1000 while "a"
  // runs, not the end of the advance.
  clock.advance(3s);
  std::vector<std::pair<std::string, long>> want{
      {"a", 1000}, {"a2", 1000}, {"later", 1500}, {"b", 2000}, {"c", 3000}};
  EXPECT_EQ(seen, want);
  for (auto& t : timers) t->cancel();
}

TEST(VirtualClockTest, RepeatingTimerFiresTwelveTimesInAMinute) {
  VirtualClock clock;
  const double start = hrMs();
  std::vector<long> at;
  auto t = TimerSource::make(Queue::main(), [&] { at.push_back(std::lround(hrMs() - start)); });
  t->schedule(5s, 5s);
  t->resume();
  clock.advance(60s);
  // 60 s / 5 s = 12, so a deadline that falls exactly on the end of the advance counts as due.
  ASSERT_EQ(at.size(), 12u);
  for (size_t i = 0; i < at.size(); ++i) EXPECT_EQ(at[i], 5000 * static_cast<long>(i + 1));
  // Reaches 64999 ms, one short of the thirteenth deadline at 65000.
  clock.advance(4999ms);
  EXPECT_EQ(at.size(), 12u);
  t->cancel();
  clock.advance(60s);
  EXPECT_EQ(at.size(), 12u);
}

TEST(VirtualClockTest, WallAndMonotonicTimeAreSeparate) {
  VirtualClock clock(1'700'000'000'000.0);
  EXPECT_DOUBLE_EQ(nowMs(), 1'700'000'000'000.0);
  const double mono = hrMs();
  int fired = 0;
  auto t = TimerSource::make(Queue::main(), [&] { ++fired; });
  t->schedule(10s);
  t->resume();

  clock.advance(2500ms);
  EXPECT_DOUBLE_EQ(nowMs(), 1'700'000'002'500.0);
  EXPECT_NEAR(hrMs() - mono, 2500.0, 1e-6);

  // A wall-clock change moves neither monotonic time nor timers.
  clock.setWallMs(1'000.0);
  EXPECT_DOUBLE_EQ(nowMs(), 1'000.0);
  EXPECT_NEAR(hrMs() - mono, 2500.0, 1e-6);
  EXPECT_EQ(fired, 0);
  // 2500 + 7500 reaches the 10 s monotonic deadline, while the wall clock goes on from where it
  // was set: 1000 + 7500 = 8500.
  clock.advance(7500ms);
  EXPECT_EQ(fired, 1);
  EXPECT_DOUBLE_EQ(nowMs(), 8'500.0);
  t->cancel();
}

TEST(VirtualClockTest, TimersOfOtherQueuesRunOnTheirThreadBeforeAdvanceReturns) {
  VirtualClock clock;
  auto serial = Queue::serial("vc-serial");
  auto pool = Queue::concurrent("vc-pool", 2);
  std::atomic<int> serialTicks{0}, poolRuns{0};
  std::atomic<bool> wrongThread{false};
  auto t = TimerSource::make(*serial, [&] {
    // On Linux the thread id equals the process id only on the main thread.
    if (!serial->isCurrent() || gettid() == getpid()) wrongThread = true;
    ++serialTicks;
  });
  t->schedule(2ms, 2ms);
  t->resume();
  bool handedBack = false;
  pool->asyncAfter(1s, [&] {
    ++poolRuns;
    Queue::main().async([&] { handedBack = true; });
  });

  clock.advance(1s);
  // 1000 ms / 2 ms = 500, the tick due at exactly 1 s included.
  EXPECT_EQ(serialTicks.load(), 500);
  EXPECT_EQ(poolRuns.load(), 1);
  // Work handed back to the main queue has run too.
  EXPECT_TRUE(handedBack);
  EXPECT_FALSE(wrongThread.load());
  t->cancel();
}

TEST(VirtualClockTest, DestructionRestoresTheRealClock) {
  {
    VirtualClock clock(0);
    EXPECT_TRUE(Clock::current().isVirtual());
    EXPECT_LT(nowMs(), 1.0);
  }
  EXPECT_FALSE(Clock::current().isVirtual());
  EXPECT_GT(nowMs(), 1.6e12);
}

}  // namespace
}  // namespace marovek
