/*
 * Watches a pidfd on the event loop and, when the process ends, reaps it, hands the status to the
 * handler and cancels itself.
 */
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

void ProcessSource::arm() { watchFd(pidfd_, EPOLLIN); }

void ProcessSource::disarm() { pauseFd(); }

void ProcessSource::release() {
  // Unwatched before the close, as a closed descriptor number can be given to a new file at once.
  unwatchFd();
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
}

void ProcessSource::onReady() {
  int fd;
  {
    // done_ is set under the lock, so a second readiness report returns early; the reap itself
    // runs after the lock is free.
    std::lock_guard lock(mu_);
    if (done_ || cancelled_ || suspended_ != 0) return;
    done_ = true;
    fd = pidfd_;
  }
  ExitStatus status = Process::reap(fd);
  // The closure holds this reference, so the handler still exists when it is called.
  auto self = shared_from_this();
  fire([self, status] { static_cast<ProcessSource&>(*self).handler_(status); });
  cancel();
}

}  // namespace marovek
