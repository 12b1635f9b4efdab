/*
 * Keeps the suspend count, lifetime and cancellation that concrete sources share. Readiness
 * travels from the loop to onReady(), and from there through fire() to the queue. The mutex guards
 * the state, and handlers run without it.
 */
#include "platform/Source.h"

#include "platform/EventLoop.h"

namespace marovek {

void Source::resume() {
  std::lock_guard lock(mu_);
  if (cancelled_ || suspended_ == 0) return;
  if (!keepAlive_) keepAlive_ = shared_from_this();
  // The count starts at 1, so the first resume arms; after two suspends, 2 drops to 1 and the
  // source stays quiet.
  if (--suspended_ == 0) arm();
}

void Source::suspend() {
  std::lock_guard lock(mu_);
  if (cancelled_) return;
  if (suspended_++ == 0) disarm();
}

void Source::cancel() {
  std::function<void()> handler;
  std::shared_ptr<Source> self;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    if (suspended_ == 0) disarm();
    release();
    handler = std::move(onCancel_);
    // Moved out so that the last reference cannot go, and destroy the mutex, while it is locked.
    self = std::move(keepAlive_);
  }
  if (!self) self = shared_from_this();
  // Through the loop, so that it runs after a handler that is running now on the queue.
  loop_->post([self, handler = std::move(handler)]() mutable {
    if (handler) self->queue_->deliver(std::move(handler));
  });
}

void Source::setCancelHandler(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (!cancelled_) onCancel_ = std::move(fn);
}

bool Source::isCancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

bool Source::active() const {
  std::lock_guard lock(mu_);
  return !cancelled_ && suspended_ == 0;
}

void Source::watchFd(int fd, uint32_t events) {
  if (watch_ >= 0) {
    loop_->modify(watch_, events);
    return;
  }
  // Weak, so the registration does not keep the source alive.
  std::weak_ptr<Source> weak = weak_from_this();
  watch_ = loop_->watch(fd, events, [weak](uint32_t) {
    if (auto self = weak.lock()) self->onReady();
  });
}

void Source::pauseFd() {
  if (watch_ >= 0) loop_->modify(watch_, 0);
}

void Source::unwatchFd() {
  if (watch_ >= 0) loop_->unwatch(watch_);
  watch_ = -1;
}

void Source::fire(std::function<void()> fn) {
  if (!active()) return;
  std::weak_ptr<Source> weak = weak_from_this();
  queue_->deliver([weak, fn = std::move(fn)] {
    auto self = weak.lock();
    // Checked again because a suspend or cancel may have come while fn was queued; that call is
    // dropped.
    if (self && self->active()) fn();
  });
}

}  // namespace marovek
