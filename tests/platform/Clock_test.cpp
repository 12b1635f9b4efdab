/*
 * Takes a reading of nowMs and hrMs between two direct reads of the matching system clock, so a
 * wrong clock or unit falls outside the bounds.
 */
#include "platform/Clock.h"

#include <gtest/gtest.h>
#include <time.h>

namespace marovek {
namespace {

double read(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

TEST(ClockTest, RealClockKeepsWallAndMonotonicTimeApart) {
  ASSERT_FALSE(Clock::current().isVirtual());
  struct Case {
    const char* name;
    double (*ours)();
    clockid_t system;
  };
  const Case cases[] = {{"nowMs", nowMs, CLOCK_REALTIME}, {"hrMs", hrMs, CLOCK_MONOTONIC_RAW}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    double before = read(c.system);
    double v = c.ours();
    double after = read(c.system);
    EXPECT_GE(v, before);
    EXPECT_LE(v, after);
  }
  // Fractions of a millisecond are kept.
  double a = hrMs(), b = a;
  while (b == a) b = hrMs();
  // The loop spins until the reading changes, so the gap is one step; whole milliseconds would
  // make it at least 1.0.
  EXPECT_LT(b - a, 1.0);
}

}  // namespace
}  // namespace marovek
