#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/Source.h"

namespace marovek {

// A timer on a queue, timed by the Clock in force (so it runs in virtual time under a
// VirtualClock), without leeway. Repeats keep to the first deadline's grid (start, start +
// interval, ...); when real time has skipped past several firings (a suspended machine) they
// collapse into one.
//
//   auto t = TimerSource::make(Queue::main(), [] { tick(); });
//   t->schedule(2s, 2s);  // first after 2 s, then every 2 s
//   t->resume();
class TimerSource : public Source {
 public:
  using Duration = std::chrono::nanoseconds;

  static std::shared_ptr<TimerSource> make(Queue& queue, std::function<void()> handler);

  // First firing `start` from now; then every `interval` (zero: once). May be called again
  // at any time to reschedule. A one-shot timer stays resumed but idle after it fired.
  void schedule(Duration start, Duration interval = Duration::zero());

  TimerSource(Queue& queue, std::function<void()> handler);
  ~TimerSource() override;

 private:
  void arm() override;
  void disarm() override;
  void onDue(uint64_t generation);

  std::function<void()> handler_;
  int64_t deadline_ = -1;  // -1: not scheduled or one-shot done
  int64_t interval_ = 0;
  uint64_t generation_ = 0;  // bumps on every (re)arm so stale firings are ignored
  uint64_t timerId_ = 0;
};

}  // namespace marovek
