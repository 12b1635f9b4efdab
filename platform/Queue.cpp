#include "platform/Queue.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/EventLoop.h"

namespace marovek {

namespace {

thread_local const Queue* currentQueue = nullptr;

// Threads of the runtime never take asynchronous signals: those belong to signal sources on
// the main thread, or to the default action.
std::thread startThread(std::function<void()> body) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  std::thread t(std::move(body));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return t;
}

void nameThread(const std::string& label) {
  // The kernel keeps 15 characters.
  pthread_setname_np(pthread_self(), label.substr(0, 15).c_str());
}

}  // namespace

struct Queue::Pool {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> work;
  bool stop = false;
  std::vector<std::thread> threads;
  std::thread dispatcher;  // serves the loop: timers and sources of the queue
};

Queue::Queue(Kind kind, std::string label, int threads)
    : kind_(kind), label_(std::move(label)), loop_(EventLoop::create()) {
  if (kind_ == Kind::Main) {
    loop_->setOwner(getpid());  // the main thread's id is the process id
    return;
  }
  pool_ = std::make_shared<Pool>();
  // The threads hold the loop and the pool themselves: when the last reference to the queue
  // goes on one of its own threads, that thread is detached and outlives the queue briefly.
  std::promise<void> started;
  pool_->dispatcher = startThread([this, loop = loop_, label = label_, &started] {
    currentQueue = this;
    nameThread(label);
    loop->setOwner(gettid());
    loop->serving(1);
    started.set_value();
    loop->run();
    loop->serving(-1);
  });
  started.get_future().wait();
  if (kind_ == Kind::Serial) return;
  if (threads <= 0) threads = std::max(2u, std::thread::hardware_concurrency());
  for (int i = 0; i < threads; ++i) {
    pool_->threads.push_back(startThread([this, pool = pool_, label = label_] {
      currentQueue = this;
      nameThread(label);
      for (;;) {
        std::function<void()> fn;
        {
          std::unique_lock lock(pool->mu);
          pool->cv.wait(lock, [&] { return pool->stop || !pool->work.empty(); });
          if (pool->stop) return;
          fn = std::move(pool->work.front());
          pool->work.pop_front();
        }
        fn();
      }
    }));
  }
}

Queue::~Queue() {
  if (!pool_) return;
  auto join = [](std::thread& t) {
    if (!t.joinable()) return;
    if (t.get_id() == std::this_thread::get_id())
      t.detach();  // the last reference went on this queue's own thread
    else
      t.join();
  };
  loop_->stop();
  join(pool_->dispatcher);
  // Sources may keep the loop; with no owner a virtual clock leaves it alone (a new thread
  // could get the old thread id).
  loop_->setOwner(0);
  {
    std::lock_guard lock(pool_->mu);
    pool_->stop = true;
  }
  pool_->cv.notify_all();
  for (auto& t : pool_->threads) join(t);
}

Queue& Queue::main() {
  // Never destroyed: handlers may still run while static objects go away at exit.
  static Queue* q = new Queue(Kind::Main, "main", 0);
  return *q;
}

Queue& Queue::global() {
  static Queue* q = new Queue(Kind::Concurrent, "global", 0);
  return *q;
}

std::shared_ptr<Queue> Queue::serial(std::string label) {
  return std::shared_ptr<Queue>(new Queue(Kind::Serial, std::move(label), 0));
}

std::shared_ptr<Queue> Queue::concurrent(std::string label, int threads) {
  return std::shared_ptr<Queue>(new Queue(Kind::Concurrent, std::move(label), threads));
}

void Queue::toPool(Pool& pool, const std::shared_ptr<EventLoop>& loop, std::function<void()> fn) {
  // Counted so that a virtual clock can wait for timer handlers handed to the pool.
  loop->busy(1);
  std::lock_guard lock(pool.mu);
  pool.work.push_back([fn = std::move(fn), loop] {
    fn();
    loop->busy(-1);
  });
  pool.cv.notify_one();
}

void Queue::deliver(std::function<void()> fn) {
  if (kind_ != Kind::Concurrent) {
    fn();
    return;
  }
  toPool(*pool_, loop_, std::move(fn));
}

void Queue::async(std::function<void()> fn) {
  if (kind_ != Kind::Concurrent) {
    loop_->post(std::move(fn));
    return;
  }
  // Notified under the lock: the work may release the queue as soon as the lock is free.
  std::lock_guard lock(pool_->mu);
  pool_->work.push_back(std::move(fn));
  pool_->cv.notify_one();
}

void Queue::async(std::shared_ptr<WorkItem> item) {
  async([item = std::move(item)] { item->perform(); });
}

void Queue::asyncAfter(Duration delay, std::function<void()> fn) {
  int64_t at = Clock::current().timerNs() + std::max<int64_t>(delay.count(), 0);
  if (kind_ != Kind::Concurrent) {
    loop_->addTimer(at, std::move(fn));
    return;
  }
  // The timer may fire after the queue has gone (its last owner let go of it in a task of its
  // own): it holds the pool and the loop, weakly, rather than the queue.
  loop_->addTimer(at, [pool = std::weak_ptr<Pool>(pool_), loop = std::weak_ptr<EventLoop>(loop_),
                       fn = std::move(fn)]() mutable {
    auto p = pool.lock();
    auto l = loop.lock();
    if (p && l) toPool(*p, l, std::move(fn));
  });
}

void Queue::asyncAfter(Duration delay, std::shared_ptr<WorkItem> item) {
  asyncAfter(delay, [item = std::move(item)] { item->perform(); });
}

void Queue::sync(const std::function<void()>& fn) {
  if (isCurrent()) {
    fn();
    return;
  }
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  async([&] {
    fn();
    std::lock_guard lock(m);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return done; });
}

bool Queue::isCurrent() const {
  if (kind_ == Kind::Main) return gettid() == getpid();
  return currentQueue == this;
}

void Queue::runMain() {
  auto& loop = *main().loop_;
  loop.serving(1);
  for (;;) loop.runOnce(-1);
}

bool Queue::runMainUntil(const std::function<bool()>& done, Duration limit) {
  using namespace std::chrono;
  auto& loop = *main().loop_;
  auto end = steady_clock::now() + limit;
  loop.serving(1);
  bool ok;
  for (;;) {
    if ((ok = done())) break;
    auto left = ceil<milliseconds>(end - steady_clock::now()).count();
    if (left <= 0) break;
    // Short slices: done() may depend on work of other threads that does not wake us.
    loop.runOnce(static_cast<int>(std::min<int64_t>(left, 10)));
  }
  loop.serving(-1);
  return ok;
}

void Queue::runMainFor(Duration span) {
  runMainUntil([] { return false; }, span);
}

}  // namespace marovek
