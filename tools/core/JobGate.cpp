/*
 * Keeps a count of running jobs; each job gets a closure that frees its slot once and starts the
 * oldest waiting job.
 */
#include "tools/core/JobGate.h"

#include <memory>
#include <utility>

namespace marovek {

std::shared_ptr<JobGate> JobGate::make(int limit, size_t waitCap) {
  return std::make_shared<JobGate>(limit, waitCap);
}

bool JobGate::submit(Job job) {
  if (running_ < limit_) {
    start(std::move(job));
    return true;
  }
  if (waiting_.size() >= waitCap_) return false;
  waiting_.push_back(std::move(job));
  return true;
}

void JobGate::start(Job job) {
  // Counted before the job runs, because a job may call done before it returns.
  ++running_;
  // Weak, so a job that outlasts the gate can still call done, to no effect.
  std::weak_ptr<JobGate> weak = weak_from_this();
  // Calling done twice must not free a second slot.
  auto once = std::make_shared<bool>(false);
  job([weak, once] {
    if (*once) return;
    *once = true;
    if (auto self = weak.lock()) self->finish();
  });
}

void JobGate::finish() {
  --running_;
  if (running_ < limit_ && !waiting_.empty()) {
    Job next = std::move(waiting_.front());
    waiting_.pop_front();
    start(std::move(next));
  }
}

}  // namespace marovek
