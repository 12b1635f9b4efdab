#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/WorkItem.h"

namespace marovek {

class EventLoop;

// Where work runs. Three kinds:
//   - Queue::main(): served by the process's main thread, which ends start-up in runMain();
//   - serial queues: one thread of their own, work runs in order;
//   - concurrent queues: a pool of threads (Queue::global() is the shared one).
// Every queue takes work now (async), later (asyncAfter, timed by the Clock in force) and
// hosts sources (see Source.h). Queues made with serial()/concurrent() stop their threads
// when the last reference goes; work still queued then is dropped, also what was due together
// with the work that let go of it on its own thread, and what its sources had to deliver.
//
//   auto media = Queue::concurrent("media");
//   media->async([] { auto r = work(); Queue::main().async([r] { apply(r); }); });
class Queue {
 public:
  enum class Kind { Main, Serial, Concurrent };
  using Duration = std::chrono::nanoseconds;

  static Queue& main();
  static Queue& global();
  static std::shared_ptr<Queue> serial(std::string label);
  // threads 0: one per processor, at least 2.
  static std::shared_ptr<Queue> concurrent(std::string label, int threads = 0);

  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  const std::string& label() const { return label_; }
  Kind kind() const { return kind_; }

  void async(std::function<void()> fn);
  void async(std::shared_ptr<WorkItem> item);
  void asyncAfter(Duration delay, std::function<void()> fn);
  void asyncAfter(Duration delay, std::shared_ptr<WorkItem> item);
  // Runs fn on the queue and waits for it; runs it inline when already on this queue.
  // Syncing onto the main queue needs the main thread to be serving it.
  void sync(const std::function<void()>& fn);
  // True on a thread of this queue (for the main queue: the main thread).
  bool isCurrent() const;

  // Serves the main queue forever; call from the main thread at the end of start-up.
  [[noreturn]] static void runMain();
  // For tests: serves the main queue until done() holds or `limit` of real time has passed
  // (real time also under a VirtualClock, whose timers move only with advance()); returns
  // done(). Call from the main thread.
  static bool runMainUntil(const std::function<bool()>& done, Duration limit);
  // For tests: serves the main queue for `span` of real time.
  static void runMainFor(Duration span);

  // Used by sources: the loop that watches their events, and the hand-over of a handler from
  // that loop's thread to the queue (inline for main and serial queues, the pool otherwise).
  const std::shared_ptr<EventLoop>& loop() const { return loop_; }
  void deliver(std::function<void()> fn);

 private:
  struct Pool;
  Queue(Kind kind, std::string label, int threads);
  // Hands fn to the pool's threads, counted on the loop while it waits there.
  static void toPool(Pool& pool, const std::shared_ptr<EventLoop>& loop, std::function<void()> fn);

  Kind kind_;
  std::string label_;
  std::shared_ptr<EventLoop> loop_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace marovek
