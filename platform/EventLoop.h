#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace marovek {

// The engine under a Queue: one thread at a time runs it; it waits on epoll for posted work
// (eventfd), the earliest timer (timerfd, unless a virtual clock is in force) and watched
// descriptors. post(), addTimer(), watch() and friends may be called from any thread.
// Users normally go through Queue and the sources instead.
class EventLoop : public std::enable_shared_from_this<EventLoop> {
 public:
  // Loops are made through create() so that a virtual clock can find them all.
  static std::shared_ptr<EventLoop> create();
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  void post(std::function<void()> fn);

  // One-shot timer at `deadlineNs` of Clock::timerNs(); equal deadlines run in the order added.
  uint64_t addTimer(int64_t deadlineNs, std::function<void()> fn);
  void cancelTimer(uint64_t id);

  // Watches fd for `events` (EPOLLIN/EPOLLOUT; 0 pauses it); fn gets the ready events (errors
  // and hang-ups go to every watch that is not paused). One descriptor may carry several
  // watches, a read and a write one say. Returns an id, or -1 (errno set). After unwatch()
  // returns, fn is not called again (a call in progress on the loop thread finishes).
  int watch(int fd, uint32_t events, std::function<void(uint32_t)> fn);
  bool modify(int id, uint32_t events);
  void unwatch(int id);

  // One pass: waits up to timeoutMs (-1: no limit) for something to do, then runs the posted
  // work queued so far, the due timers and the ready descriptors. True when anything ran.
  bool runOnce(int timeoutMs);
  // The loop's epoll descriptor: readable whenever a pass has work, so another event loop
  // (a GUI toolkit's) can watch it and call runOnce(0).
  int pollFd() const { return epfd_; }
  // Runs passes until stop().
  void run();
  // For good: the pass under way runs none of its work left (the queue it was for may be gone),
  // run() returns after it, and work posted later is dropped.
  void stop();
  // Marks a thread as serving the loop; a virtual clock only hands timers to loops that are
  // served (or owned by the thread advancing it).
  void serving(int delta) { serving_ += delta; }

  // The earliest pending timer deadline.
  std::optional<int64_t> nextDeadline();
  // Re-arms the timerfd (after a clock change) and wakes the loop.
  void wake();
  static void wakeAll();

  // The thread running the loop, or the main thread for the main loop. Set by the owner.
  void setOwner(int tid) { owner_ = tid; }
  int owner() const { return owner_; }
  bool onOwnerThread() const;

  // Virtual time: runs every timer of every loop due at the clock's time now — inline for
  // loops owned by the calling thread, otherwise on their threads, waiting until done
  // (including handlers handed to a pool, counted with busy()).
  static void runDueEverywhere();
  // The earliest timer deadline among loops that runDueEverywhere() can serve.
  static std::optional<int64_t> nextDeadlineEverywhere();
  // Handlers handed from this loop to a pool that have not finished yet.
  void busy(int delta);

  // For finding stalls (benchmarks): when set, every piece of work a pass runs (posted work, a
  // timer, a descriptor handler) is timed and handed to it in nanoseconds: the time it took, and
  // the CPU time the loop's thread spent in it (less when the thread waited for a processor).
  // Off by default, and then one load per piece of work.
  using TaskTimer = void (*)(int64_t ns, int64_t cpuNs);
  void timeTasks(TaskTimer t) { taskTimer_.store(t, std::memory_order_relaxed); }

 private:
  struct Timer {
    uint64_t id;
    std::function<void()> fn;
  };
  bool runDue();
  bool stopped() const { return stop_.load(std::memory_order_relaxed); }
  template <class F>
  void runTask(F&& fn);
  void armTimerfd();
  void waitIdle();
  bool runnable() const;

  int epfd_ = -1;
  int eventfd_ = -1;
  int timerfd_ = -1;
  std::atomic<int> owner_{0};
  std::atomic<bool> stop_{false};
  std::atomic<int> serving_{0};
  std::atomic<TaskTimer> taskTimer_{nullptr};

  std::mutex mu_;
  std::vector<std::function<void()>> posted_;
  std::map<std::pair<int64_t, uint64_t>, Timer> timers_;  // (deadline, sequence)
  std::map<uint64_t, std::pair<int64_t, uint64_t>> timerIndex_;
  uint64_t nextTimer_ = 1;
  struct Watch {
    int fd;
    uint32_t events;
    std::shared_ptr<std::function<void(uint32_t)>> fn;
  };
  bool syncFd(int fd);
  std::map<int, Watch> watches_;
  std::map<int, std::vector<int>> fdWatches_;  // descriptor -> its watches
  std::map<int, uint32_t> fdMask_;             // descriptor -> events registered with epoll
  int nextWatch_ = 1;
  int busy_ = 0;
  std::condition_variable idle_;
};

}  // namespace marovek
