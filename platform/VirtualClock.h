#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/Clock.h"

namespace marovek {

// A clock for tests: installs itself on construction and restores the real clock on
// destruction. Time moves only through advance(), which steps from one due timer to the next,
// in deadline order, running each on its queue before moving on:
//
//   VirtualClock clock;
//   auto t = TimerSource::make(Queue::main(), [&] { ++n; });
//   t->schedule(5s, 5s);
//   t->resume();
//   clock.advance(60s);  // n == 12
//
// Timers of the calling thread's own queue (the main queue from the main thread) run inline;
// for other queues advance() waits until their due handlers have finished, so such a handler
// must not wait for the caller's queue.
class VirtualClock : public Clock {
 public:
  // wallStartMs: the wall time the clock starts at (default: the real wall time now).
  explicit VirtualClock(double wallStartMs = -1);
  ~VirtualClock() override;
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;

  double wallMs() const override;
  double rawMs() const override;
  int64_t timerNs() const override;
  bool isVirtual() const override { return true; }

  // Moves time forward by `by`, running every timer that falls due on the way (deadline <= the
  // new time), each at its own deadline.
  void advance(std::chrono::nanoseconds by);
  // Moves the wall time alone (a clock change): timers and monotonic time are unaffected.
  void setWallMs(double ms);

 private:
  std::atomic<int64_t> monoNs_;
  std::atomic<int64_t> wallOffsetNs_;  // wall time = monoNs_ + wallOffsetNs_
};

}  // namespace marovek
