#include "platform/FdSource.h"

#include <sys/epoll.h>

#include "platform/EventLoop.h"

namespace marovek {

std::shared_ptr<FdSource> FdSource::read(int fd, Queue& queue, std::function<void()> handler) {
  return std::make_shared<FdSource>(Kind::Read, fd, queue, std::move(handler));
}

std::shared_ptr<FdSource> FdSource::write(int fd, Queue& queue, std::function<void()> handler) {
  return std::make_shared<FdSource>(Kind::Write, fd, queue, std::move(handler));
}

FdSource::FdSource(Kind kind, int fd, Queue& queue, std::function<void()> handler)
    : Source(queue), kind_(kind), fd_(fd), handler_(std::move(handler)) {}

FdSource::~FdSource() { unwatchFd(); }

uint32_t FdSource::events() const { return kind_ == Kind::Read ? EPOLLIN : EPOLLOUT; }

void FdSource::arm() {
  // While a pool runs the handler the descriptor stays paused; the handler re-enables it.
  if (watch_ < 0 || !inFlight_) watchFd(fd_, events());
}

void FdSource::disarm() { pauseFd(); }

void FdSource::release() { unwatchFd(); }

void FdSource::onReady() {
  if (queue_->kind() != Queue::Kind::Concurrent) {
    if (active()) handler_();
    return;
  }
  // On a pool the descriptor stays quiet until the handler has had its turn; level triggering
  // would otherwise hand the same readiness to every worker.
  {
    std::lock_guard lock(mu_);
    if (cancelled_ || suspended_ != 0 || inFlight_) return;
    inFlight_ = true;
    loop_->modify(watch_, 0);
  }
  auto self = std::static_pointer_cast<FdSource>(shared_from_this());
  queue_->deliver([self] {
    if (self->active()) self->handler_();
    std::lock_guard lock(self->mu_);
    self->inFlight_ = false;
    if (!self->cancelled_ && self->suspended_ == 0 && self->watch_ >= 0)
      self->loop_->modify(self->watch_, self->events());
  });
}

}  // namespace marovek
