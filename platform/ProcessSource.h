#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>

#include "platform/ExitStatus.h"
#include "platform/Source.h"

namespace marovek {

// Reports once, on the queue, that a process has ended (through a pidfd). A child of this
// process is reaped and its ExitStatus delivered; any other process gives an unknown status.
// After the report the source cancels itself (its cancel handler runs after the handler).
//
//   auto exit = ProcessSource::make(pid, Queue::main(), [](ExitStatus s) { ... });
//   exit->resume();
class ProcessSource : public Source {
 public:
  // nullptr when the process cannot be watched (no such process).
  static std::shared_ptr<ProcessSource> make(pid_t pid, Queue& queue,
                                             std::function<void(ExitStatus)> handler);

  pid_t pid() const { return pid_; }

  ProcessSource(pid_t pid, int pidfd, Queue& queue, std::function<void(ExitStatus)> handler);
  ~ProcessSource() override;

 private:
  void arm() override;
  void disarm() override;
  void release() override;
  void onReady() override;

  pid_t pid_;
  int pidfd_;
  std::function<void(ExitStatus)> handler_;
  bool done_ = false;
};

}  // namespace marovek
