#pragma once

#include <cstdint>
#include <memory>

namespace marovek {

// The time source behind every timer, every delayed work item, nowMs() and hrMs().
// The real clock is in force unless a test installs a VirtualClock, which makes "after 15 s"
// and "every 5 s" testable without sleeping. Wall time (since 1970) and monotonic time are
// separate readings: wall time may jump, timers never follow it.
class Clock {
 public:
  virtual ~Clock() = default;

  // Wall-clock milliseconds since 1970, with fraction.
  virtual double wallMs() const = 0;
  // Raw monotonic milliseconds (CLOCK_MONOTONIC_RAW), with fraction.
  virtual double rawMs() const = 0;
  // Monotonic nanoseconds on which timers are scheduled (CLOCK_MONOTONIC).
  virtual int64_t timerNs() const = 0;
  // True for a clock that only moves when told to; loops then never arm real timers.
  virtual bool isVirtual() const { return false; }

  // The clock in force.
  static Clock& current();
  // The system's clock, whatever is installed.
  static Clock& real();
  // Puts a clock in force; nullptr restores the real clock. The caller keeps it alive while
  // installed.
  static void install(Clock* clock);
};

// Wall-clock milliseconds since 1970 from the clock in force.
double nowMs();
// Raw monotonic milliseconds from the clock in force; the clock every process of the system
// shares for step timing.
double hrMs();

}  // namespace marovek
