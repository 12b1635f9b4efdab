#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/Queue.h"

namespace marovek {

// Base of the event sources (FdSource, TimerSource, SignalSource, ProcessSource).
// A source is made suspended: set it up, then resume(). Once resumed it keeps itself alive
// until cancel(), so the owner may hold it weakly or not at all. Handlers run on the source's
// queue.
//
// Handlers run one at a time, except timer handlers on a concurrent queue.
//
// suspend()/resume() nest: every suspend() needs a resume() before events flow again (extra
// resumes are ignored). cancel() stops all further handlers (a handler already running on
// another thread finishes) and then runs the cancel handler once on the queue: the place to
// close a descriptor the source watched. Once its queue has gone a source hands nothing more to
// it, the cancel handler included.
class Source : public std::enable_shared_from_this<Source> {
 public:
  virtual ~Source() = default;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  void resume();
  void suspend();
  void cancel();
  void setCancelHandler(std::function<void()> fn);
  bool isCancelled() const;

 protected:
  explicit Source(Queue& queue) : queue_(&queue), loop_(queue.loop()) {}

  // Called with mu_ held: start or stop delivering events, and let go of what was watched.
  virtual void arm() = 0;
  virtual void disarm() = 0;
  virtual void release() {}
  // For sources on a descriptor (with mu_ held): register it with the loop, or re-enable it;
  // onReady() then runs on the loop's thread whenever it is ready.
  void watchFd(int fd, uint32_t events);
  void pauseFd();
  void unwatchFd();
  virtual void onReady() {}

  // True while events may be handed to the queue (resumed and not cancelled); takes mu_.
  bool active() const;
  // Runs fn on the queue if the source is still active when it gets there.
  void fire(std::function<void()> fn);

  Queue* queue_;  // only used from the loop, which runs nothing once the queue has gone
  std::shared_ptr<EventLoop> loop_;
  mutable std::mutex mu_;
  int suspended_ = 1;
  bool cancelled_ = false;
  std::function<void()> onCancel_;
  std::shared_ptr<Source> keepAlive_;  // set from the first resume until cancel
  int watch_ = -1;                     // loop registration of watchFd, -1 when none
};

}  // namespace marovek
