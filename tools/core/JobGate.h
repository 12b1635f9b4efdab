#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>

namespace marovek {

// Bounds background work started from the main queue: at most `limit` jobs run at once and at
// most `waitCap` more wait in line, oldest first; a job beyond that is refused, so a burst of
// requests cannot pile up threads or memory. A job receives a `done` closure that it must call
// once, on the main queue, when its work has ended. Main queue only.
class JobGate : public std::enable_shared_from_this<JobGate> {
 public:
  using Job = std::function<void(std::function<void()> done)>;

  static std::shared_ptr<JobGate> make(int limit, size_t waitCap);

  // Starts the job now or puts it in line; false when the line is full (the job is dropped).
  bool submit(Job job);

  int running() const { return running_; }
  size_t waiting() const { return waiting_.size(); }

  JobGate(int limit, size_t waitCap) : limit_(limit), waitCap_(waitCap) {}

 private:
  void start(Job job);
  void finish();

  int limit_;
  size_t waitCap_;
  int running_ = 0;
  std::deque<Job> waiting_;
};

}  // namespace marovek
