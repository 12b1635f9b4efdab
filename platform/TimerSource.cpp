/*
 * Runs a handler at a deadline, once or on a repeating grid. schedule stores deadline and interval
 * under mu_, arm passes the deadline to the loop, and the loop's callback returns through onDue,
 * which prepares the next firing before calling fire.
 */
#include "platform/TimerSource.h"

#include <algorithm>

#include "platform/Clock.h"
#include "platform/EventLoop.h"

namespace marovek {

std::shared_ptr<TimerSource> TimerSource::make(Queue& queue, std::function<void()> handler) {
  return std::make_shared<TimerSource>(queue, std::move(handler));
}

TimerSource::TimerSource(Queue& queue, std::function<void()> handler)
    : Source(queue), handler_(std::move(handler)) {}

TimerSource::~TimerSource() {
  if (timerId_) loop_->cancelTimer(timerId_);
}

void TimerSource::schedule(Duration start, Duration interval) {
  std::lock_guard lock(mu_);
  if (cancelled_) return;
  deadline_ = Clock::current().timerNs() + std::max<int64_t>(start.count(), 0);
  interval_ = std::max<int64_t>(interval.count(), 0);
  if (suspended_ == 0) arm();
}

void TimerSource::arm() {
  // Disarming first also moves generation_ on, so a callback left over from the previous arming
  // fails the comparison in onDue.
  disarm();
  if (deadline_ < 0) return;
  std::weak_ptr<TimerSource> weak = std::static_pointer_cast<TimerSource>(shared_from_this());
  uint64_t gen = generation_;
  timerId_ = loop_->addTimer(deadline_, [weak, gen] {
    if (auto self = weak.lock()) self->onDue(gen);
  });
}

void TimerSource::disarm() {
  if (timerId_) loop_->cancelTimer(timerId_);
  timerId_ = 0;
  ++generation_;
}

void TimerSource::onDue(uint64_t generation) {
  {
    std::lock_guard lock(mu_);
    if (cancelled_ || suspended_ != 0 || generation != generation_) return;
    timerId_ = 0;
    if (interval_ > 0) {
      int64_t now = Clock::current().timerNs();
      // With deadline 10, interval 5 and now 23, next starts at 15 and grows by (8 / 5 + 1) * 5 =
      // 10 to 25, the first grid point after now.
      int64_t next = deadline_ + interval_;
      // Firings that real time skipped over (the machine slept) collapse into this one.
      if (next <= now) next += ((now - next) / interval_ + 1) * interval_;
      deadline_ = next;
      arm();
    } else {
      deadline_ = -1;
    }
  }
  fire(handler_);
}

}  // namespace marovek
