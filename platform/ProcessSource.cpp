#include "platform/ProcessSource.h"

#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/EventLoop.h"
#include "platform/Process.h"

namespace marovek {

std::shared_ptr<ProcessSource> ProcessSource::make(pid_t pid, Queue& queue,
                                                   std::function<void(ExitStatus)> handler) {
  if (pid <= 0) return nullptr;
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return nullptr;
  return std::make_shared<ProcessSource>(pid, fd, queue, std::move(handler));
}

ProcessSource::ProcessSource(pid_t pid, int pidfd, Queue& queue,
                             std::function<void(ExitStatus)> handler)
    : Source(queue), pid_(pid), pidfd_(pidfd), handler_(std::move(handler)) {}

ProcessSource::~ProcessSource() { release(); }

void ProcessSource::arm() {
  if (watch_ < 0) {
    std::weak_ptr<ProcessSource> weak = std::static_pointer_cast<ProcessSource>(shared_from_this());
    watch_ = loop_->watch(pidfd_, EPOLLIN, [weak](uint32_t) {
      if (auto self = weak.lock()) self->onEvent();
    });
  } else {
    loop_->modify(watch_, EPOLLIN);
  }
}

void ProcessSource::disarm() {
  if (watch_ >= 0) loop_->modify(watch_, 0);
}

void ProcessSource::release() {
  if (watch_ >= 0) loop_->unwatch(watch_);
  watch_ = -1;
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
}

void ProcessSource::onEvent() {
  int fd;
  {
    std::lock_guard lock(mu_);
    if (done_ || cancelled_ || suspended_ != 0) return;
    done_ = true;
    fd = pidfd_;
  }
  ExitStatus status = Process::reap(fd);
  auto self = shared_from_this();
  fire([self, status] { static_cast<ProcessSource&>(*self).handler_(status); });
  cancel();
}

}  // namespace marovek
