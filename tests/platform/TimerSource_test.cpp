/*
 * Checks when timers on the main queue fire. The fixture's tests move a virtual clock by hand and
 * record each firing as milliseconds since the start, so times compare exactly; the final test
 * repeats a timer against the real clock.
 */
#include "platform/TimerSource.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/VirtualClock.h"

namespace marovek {
namespace {

using namespace std::chrono_literals;

class TimerSourceTest : public ::testing::Test {
 protected:
  void SetUp() override { start_ = hrMs(); }
  void TearDown() override {
    if (timer_) timer_->cancel();
    clock_.advance(0s);  // lets the cancel finish on the main queue
  }
  std::shared_ptr<TimerSource> make() {
    // The handler writes to the fixture through this, which is why TearDown cancels the timer
    // before the members go away.
    timer_ =
        TimerSource::make(Queue::main(), [this] { at_.push_back(std::lround(hrMs() - start_)); });
    return timer_;
  }

  VirtualClock clock_;
  double start_ = 0;
  std::vector<long> at_;
  std::shared_ptr<TimerSource> timer_;
};

TEST_F(TimerSourceTest, OneShotFiresOnce) {
  auto t = make();
  t->schedule(1500ms);
  t->resume();
  clock_.advance(1h);
  EXPECT_EQ(at_, (std::vector<long>{1500}));
}

TEST_F(TimerSourceTest, ResumeAfterAMissedDeadlineFiresOnceThenKeepsTheGrid) {
  auto t = make();
  t->schedule(1s, 1s);
  t->resume();
  clock_.advance(1s);
  t->suspend();
  clock_.advance(3500ms);  // 2 s, 3 s and 4 s pass while suspended
  EXPECT_EQ(at_, (std::vector<long>{1000}));
  t->resume();
  // Runs the overdue firing while the clock still reads 4500.
  clock_.advance(0s);
  clock_.advance(1500ms);
  // The deadlines at 2000, 3000 and 4000 collapse into one firing at 4500; the next ones stay on
  // whole seconds instead of moving to 5500.
  EXPECT_EQ(at_, (std::vector<long>{1000, 4500, 5000, 6000}));
}

TEST_F(TimerSourceTest, ScheduleReplacesTheEarlierSchedule) {
  auto t = make();
  t->schedule(1s, 1s);
  t->resume();
  clock_.advance(1500ms);
  t->schedule(10s);
  clock_.advance(20s);
  // 1500 + 10000 = 11500; the old tick at 2000 is gone.
  EXPECT_EQ(at_, (std::vector<long>{1000, 11500}));
}

TEST_F(TimerSourceTest, NeverResumedOrCancelledTimerNeverFires) {
  auto idle = TimerSource::make(Queue::main(), [this] { at_.push_back(-1); });
  idle->schedule(1s);
  auto t = make();
  t->schedule(1s);
  t->resume();
  t->cancel();
  clock_.advance(5s);
  EXPECT_TRUE(at_.empty());
}

TEST(TimerSourceRealTest, RepeatsInRealTime) {
  int n = 0;
  auto begin = std::chrono::steady_clock::now();
  auto t = TimerSource::make(Queue::main(), [&] { ++n; });
  t->schedule(20ms, 20ms);
  t->resume();
  EXPECT_TRUE(Queue::runMainUntil([&] { return n >= 3; }, 5s));
  // The third firing is due 3 x 20 ms after schedule(), which comes after begin.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 60ms);
  t->cancel();
  Queue::runMainFor(10ms);
}

}  // namespace
}  // namespace marovek
