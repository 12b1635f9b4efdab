#include "platform/EventLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>

#include "platform/Clock.h"

namespace marovek {

namespace {

// epoll keys of the loop's own descriptors; a watched descriptor's key is kFirstFd + fd.
constexpr uint64_t kWakeKey = 0;
constexpr uint64_t kTimerKey = 1;
constexpr uint64_t kFirstFd = 2;
// A pass of a virtual-clock flush stops after this many rounds of work that queues more work.
constexpr int kFlushRounds = 1000;

std::mutex registryMu;
std::vector<std::weak_ptr<EventLoop>>& registry() {
  static auto* loops = new std::vector<std::weak_ptr<EventLoop>>;
  return *loops;
}

std::vector<std::shared_ptr<EventLoop>> liveLoops() {
  std::lock_guard lock(registryMu);
  std::vector<std::shared_ptr<EventLoop>> out;
  for (auto& w : registry())
    if (auto l = w.lock()) out.push_back(std::move(l));
  return out;
}

[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("event loop: ") + what + ": " + std::strerror(errno));
}

}  // namespace

std::shared_ptr<EventLoop> EventLoop::create() {
  auto loop = std::make_shared<EventLoop>();
  std::lock_guard lock(registryMu);
  auto& r = registry();
  std::erase_if(r, [](const std::weak_ptr<EventLoop>& w) { return w.expired(); });
  r.push_back(loop);
  return loop;
}

EventLoop::EventLoop() {
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  eventfd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  timerfd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (epfd_ < 0 || eventfd_ < 0 || timerfd_ < 0) fail("create");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeKey;
  if (epoll_ctl(epfd_, EPOLL_CTL_ADD, eventfd_, &ev) != 0) fail("watch eventfd");
  ev.data.u64 = kTimerKey;
  if (epoll_ctl(epfd_, EPOLL_CTL_ADD, timerfd_, &ev) != 0) fail("watch timerfd");
}

EventLoop::~EventLoop() {
  ::close(timerfd_);
  ::close(eventfd_);
  ::close(epfd_);
}

void EventLoop::wake() {
  uint64_t one = 1;
  // A full counter already means "wake up"; nothing to do on failure.
  [[maybe_unused]] auto n = ::write(eventfd_, &one, sizeof one);
}

void EventLoop::wakeAll() {
  for (auto& l : liveLoops()) l->wake();
}

void EventLoop::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (stop_) return;  // never run: fn goes once the lock is free
    posted_.push_back(std::move(fn));
  }
  wake();
}

uint64_t EventLoop::addTimer(int64_t deadlineNs, std::function<void()> fn) {
  bool first;
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = nextTimer_++;
    auto key = std::make_pair(deadlineNs, id);
    timers_.emplace(key, Timer{id, std::move(fn)});
    timerIndex_.emplace(id, key);
    first = timers_.begin()->first == key;
  }
  if (first) {
    // On the owner thread outside runOnce (a toolkit's callback) nothing else would arm it.
    if (onOwnerThread()) armTimerfd();
    else wake();
  }
  return id;
}

void EventLoop::cancelTimer(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = timerIndex_.find(id);
  if (it == timerIndex_.end()) return;
  timers_.erase(it->second);
  timerIndex_.erase(it);
}

// With mu_ held: makes the epoll registration of fd the union of its watches' events. A
// descriptor with nothing to wait for is taken out, since epoll would still report its
// hang-up over and over.
bool EventLoop::syncFd(int fd) {
  uint32_t mask = 0;
  if (auto it = fdWatches_.find(fd); it != fdWatches_.end())
    for (int id : it->second) mask |= watches_.at(id).events;
  auto reg = fdMask_.find(fd);
  if (mask == 0) {
    // Fails harmlessly when the owner already closed the descriptor.
    if (reg != fdMask_.end()) epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
    if (reg != fdMask_.end()) fdMask_.erase(reg);
    return true;
  }
  if (reg != fdMask_.end() && reg->second == mask) return true;
  epoll_event ev{};
  ev.events = mask;
  ev.data.u64 = static_cast<uint64_t>(fd) + kFirstFd;
  if (epoll_ctl(epfd_, reg == fdMask_.end() ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) != 0)
    return false;
  fdMask_[fd] = mask;
  return true;
}

int EventLoop::watch(int fd, uint32_t events, std::function<void(uint32_t)> fn) {
  std::lock_guard lock(mu_);
  int id = nextWatch_++;
  watches_.emplace(
      id, Watch{fd, events, std::make_shared<std::function<void(uint32_t)>>(std::move(fn))});
  fdWatches_[fd].push_back(id);
  if (syncFd(fd)) return id;
  int err = errno;
  watches_.erase(id);
  auto& ids = fdWatches_[fd];
  std::erase(ids, id);
  if (ids.empty()) fdWatches_.erase(fd);
  errno = err;
  return -1;
}

bool EventLoop::modify(int id, uint32_t events) {
  std::lock_guard lock(mu_);
  auto it = watches_.find(id);
  if (it == watches_.end()) return false;
  it->second.events = events;
  return syncFd(it->second.fd);
}

void EventLoop::unwatch(int id) {
  std::shared_ptr<std::function<void(uint32_t)>> doomed;  // destroyed outside the lock
  std::lock_guard lock(mu_);
  auto it = watches_.find(id);
  if (it == watches_.end()) return;
  int fd = it->second.fd;
  doomed = std::move(it->second.fn);
  watches_.erase(it);
  auto& ids = fdWatches_[fd];
  std::erase(ids, id);
  if (ids.empty()) fdWatches_.erase(fd);
  syncFd(fd);
}

bool EventLoop::onOwnerThread() const { return owner_ != 0 && owner_ == gettid(); }

bool EventLoop::runnable() const { return onOwnerThread() || serving_ > 0; }

std::optional<int64_t> EventLoop::nextDeadline() {
  std::lock_guard lock(mu_);
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first.first;
}

void EventLoop::armTimerfd() {
  itimerspec spec{};
  if (!Clock::current().isVirtual()) {
    if (auto next = nextDeadline()) {
      // Absolute CLOCK_MONOTONIC time; a past deadline fires at once. Zero would disarm.
      int64_t at = std::max<int64_t>(*next, 1);
      spec.it_value.tv_sec = at / 1'000'000'000;
      spec.it_value.tv_nsec = at % 1'000'000'000;
    }
  }
  timerfd_settime(timerfd_, TFD_TIMER_ABSTIME, &spec, nullptr);
}

template <class F>
void EventLoop::runTask(F&& fn) {
  const TaskTimer timer = taskTimer_.load(std::memory_order_relaxed);
  if (!timer) return fn();
  timespec a, b, ca, cb;
  clock_gettime(CLOCK_MONOTONIC, &a);
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ca);
  fn();
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cb);
  clock_gettime(CLOCK_MONOTONIC, &b);
  auto ns = [](const timespec& x, const timespec& y) {
    return (y.tv_sec - x.tv_sec) * 1'000'000'000 + (y.tv_nsec - x.tv_nsec);
  };
  timer(ns(a, b), ns(ca, cb));
}

bool EventLoop::runDue() {
  int64_t now = Clock::current().timerNs();
  uint64_t limit;
  {
    std::lock_guard lock(mu_);
    limit = nextTimer_;  // timers added while these run wait for the next pass
  }
  bool ran = false;
  while (!stopped()) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      auto it = timers_.begin();
      while (it != timers_.end() && it->first.first <= now && it->first.second >= limit) ++it;
      if (it == timers_.end() || it->first.first > now) break;
      fn = std::move(it->second.fn);
      timerIndex_.erase(it->second.id);
      timers_.erase(it);
    }
    ran = true;
    runTask(fn);
  }
  return ran;
}

bool EventLoop::runOnce(int timeoutMs) {
  armTimerfd();
  {
    std::lock_guard lock(mu_);
    if (!posted_.empty()) timeoutMs = 0;
  }
  epoll_event events[64];
  int n = epoll_wait(epfd_, events, 64, timeoutMs);
  if (n < 0 && errno != EINTR) fail("wait");

  std::vector<std::pair<int, uint32_t>> ready;
  for (int i = 0; i < n; ++i) {
    uint64_t key = events[i].data.u64;
    if (key == kWakeKey) {
      uint64_t v;
      [[maybe_unused]] auto r = ::read(eventfd_, &v, sizeof v);
    } else if (key == kTimerKey) {
      uint64_t v;
      [[maybe_unused]] auto r = ::read(timerfd_, &v, sizeof v);
    } else {
      uint32_t ev = events[i].events;
      ready.emplace_back(static_cast<int>(key - kFirstFd), ev);
    }
  }

  bool ran = false;
  std::vector<std::function<void()>> work;
  {
    std::lock_guard lock(mu_);
    work.swap(posted_);
  }
  // A piece of work may let go of the queue this loop serves, on its own thread: from then on
  // the pass runs nothing more (its sources point at the queue).
  for (auto& fn : work) {
    if (stopped()) break;
    runTask(fn);
  }
  ran = !work.empty();
  work.clear();

  ran = runDue() || ran;

  for (auto [fd, ev] : ready) {
    if (stopped()) break;
    std::vector<int> ids;
    {
      std::lock_guard lock(mu_);
      if (auto it = fdWatches_.find(fd); it != fdWatches_.end()) ids = it->second;
    }
    for (int id : ids) {
      if (stopped()) break;
      std::shared_ptr<std::function<void(uint32_t)>> fn;
      {
        // Looked up again: an earlier handler of this pass may have paused or removed it.
        std::lock_guard lock(mu_);
        auto it = watches_.find(id);
        if (it == watches_.end() || it->second.events == 0) continue;
        if (!(ev & (it->second.events | EPOLLERR | EPOLLHUP))) continue;
        fn = it->second.fn;
      }
      ran = true;
      runTask([&] { (*fn)(ev); });
    }
  }
  // A loop served from another toolkit's loop (runOnce(0) when pollFd() is readable) only
  // wakes for timers armed before it leaves: the ones added or left by this pass count too.
  armTimerfd();
  return ran;
}

void EventLoop::run() {
  while (!stop_) runOnce(-1);
}

void EventLoop::stop() {
  {
    std::lock_guard lock(mu_);  // a post() that comes after it sees it
    stop_ = true;
  }
  wake();
}

void EventLoop::busy(int delta) {
  std::lock_guard lock(mu_);
  busy_ += delta;
  if (busy_ == 0) idle_.notify_all();
}

void EventLoop::waitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return busy_ == 0; });
}

std::optional<int64_t> EventLoop::nextDeadlineEverywhere() {
  std::optional<int64_t> best;
  for (auto& loop : liveLoops()) {
    if (!loop->runnable()) continue;
    auto d = loop->nextDeadline();
    if (d && (!best || *d < *best)) best = d;
  }
  return best;
}

void EventLoop::runDueEverywhere() {
  for (auto& loop : liveLoops()) {
    if (loop->onOwnerThread()) {
      for (int i = 0; i < kFlushRounds && loop->runOnce(0); ++i) {
      }
      continue;
    }
    if (!loop->runnable()) continue;
    auto next = loop->nextDeadline();
    if (!next || *next > Clock::current().timerNs()) continue;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    loop->post([&] {
      loop->runDue();
      std::lock_guard lock(m);
      done = true;
      cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
    lock.unlock();
    loop->waitIdle();
  }
}

}  // namespace marovek
