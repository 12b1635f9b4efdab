#include "platform/Clock.h"

#include <time.h>

#include <atomic>

#include "platform/EventLoop.h"

namespace marovek {

namespace {

int64_t readNs(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

class RealClock : public Clock {
 public:
  double wallMs() const override { return readNs(CLOCK_REALTIME) / 1e6; }
  double rawMs() const override { return readNs(CLOCK_MONOTONIC_RAW) / 1e6; }
  int64_t timerNs() const override { return readNs(CLOCK_MONOTONIC); }
};

// Never destroyed: queue threads may still read the clock while the process exits.
RealClock& realClock = *new RealClock;
std::atomic<Clock*> installed{nullptr};

}  // namespace

Clock& Clock::real() { return realClock; }

Clock& Clock::current() {
  Clock* c = installed.load(std::memory_order_acquire);
  return c ? *c : realClock;
}

void Clock::install(Clock* clock) {
  installed.store(clock, std::memory_order_release);
  // Loops arm or disarm their real timers for the new clock.
  EventLoop::wakeAll();
}

double nowMs() { return Clock::current().wallMs(); }

double hrMs() { return Clock::current().rawMs(); }

}  // namespace marovek
