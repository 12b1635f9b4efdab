#include "platform/VirtualClock.h"

#include "platform/EventLoop.h"

namespace marovek {

// Monotonic time starts at the real monotonic time, so timers set before the clock was
// installed keep their place.
VirtualClock::VirtualClock(double wallStartMs) : monoNs_(Clock::real().timerNs()) {
  double startMs = wallStartMs < 0 ? Clock::real().wallMs() : wallStartMs;
  auto wall = static_cast<int64_t>(startMs * 1e6);
  wallOffsetNs_ = wall - monoNs_.load();
  Clock::install(this);
}

VirtualClock::~VirtualClock() {
  if (&Clock::current() == this) Clock::install(nullptr);
}

double VirtualClock::wallMs() const { return (monoNs_.load() + wallOffsetNs_.load()) / 1e6; }

double VirtualClock::rawMs() const { return monoNs_.load() / 1e6; }

int64_t VirtualClock::timerNs() const { return monoNs_.load(); }

void VirtualClock::setWallMs(double ms) {
  wallOffsetNs_ = static_cast<int64_t>(ms * 1e6) - monoNs_.load();
}

void VirtualClock::advance(std::chrono::nanoseconds by) {
  const int64_t target = monoNs_.load() + std::max<int64_t>(by.count(), 0);
  // Step from deadline to deadline so that every timer runs at its own time, in order.
  for (;;) {
    auto next = EventLoop::nextDeadlineEverywhere();
    if (!next || *next > target) break;
    if (*next > monoNs_.load()) monoNs_ = *next;
    EventLoop::runDueEverywhere();
  }
  monoNs_ = target;
  EventLoop::runDueEverywhere();
}

}  // namespace marovek
