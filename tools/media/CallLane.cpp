#include "tools/media/CallLane.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace marovek {

namespace {

using Deadline = std::chrono::steady_clock::time_point;

struct Entry {
  CallLane::Call call;
  std::function<void()> late;
  Deadline deadline;
  CallLane::Claim claim;
  bool running = false;
  bool abandoned = false;
};
using Entries = std::vector<std::shared_ptr<Entry>>;

}  // namespace

struct CallLane::State {
  Options options;
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Entry>> waiting;
  // Waiting or running, and not yet past their deadline.
  Entries watched;
  int running = 0;
  int abandoned = 0;
  bool stop = false;
  std::thread watcher;
};

namespace {

using State = CallLane::State;

void answerLate(const Entries& entries) {
  for (const auto& e : entries)
    if (e->claim.take()) e->late();
}

void unwatch(State& s, const std::shared_ptr<Entry>& e) { std::erase(s.watched, e); }

void runCall(const std::shared_ptr<State>& s, const std::shared_ptr<Entry>& e);

// Starts waiting calls while fewer than the limit run; those that get no thread are answered
// late. While as many are left behind as allowed, none is started: each of those left behind
// may hold its thread for good, so every waiting call is answered late. Under the lock.
void fill(const std::shared_ptr<State>& s, Entries& late) {
  if (s->abandoned >= s->options.maxAbandoned) {
    // The calls watched that do not run are those waiting.
    std::erase_if(s->watched, [](const auto& e) { return !e->running; });
    late.insert(late.end(), s->waiting.begin(), s->waiting.end());
    s->waiting.clear();
    return;
  }
  while (s->running < s->options.limit && !s->waiting.empty()) {
    auto e = s->waiting.front();
    s->waiting.pop_front();
    e->running = true;
    ++s->running;
    try {
      std::thread([s, e] { runCall(s, e); }).detach();
    } catch (const std::system_error&) {
      e->running = false;
      --s->running;
      unwatch(*s, e);
      late.push_back(e);
    }
  }
}

void runCall(const std::shared_ptr<State>& s, const std::shared_ptr<Entry>& e) {
  try {
    e->call(e->claim);
  } catch (...) {
    // A call answers by itself; one that failed without answering is answered late.
  }
  Entries late;
  {
    std::lock_guard lock(s->m);
    if (e->abandoned) {
      --s->abandoned;
    } else {
      --s->running;
      unwatch(*s, e);
    }
    if (!s->stop) fill(s, late);
  }
  s->cv.notify_all();
  // Failed without answering, or had no thread: its late answers now.
  late.push_back(e);
  answerLate(late);
}

// Answers the calls whose deadline has passed and leaves those running behind.
void watch(const std::shared_ptr<State>& s) {
  std::unique_lock lock(s->m);
  while (!s->stop) {
    if (s->watched.empty()) {
      s->cv.wait(lock);
      continue;
    }
    const Deadline first =
        (*std::min_element(s->watched.begin(), s->watched.end(), [](const auto& a, const auto& b) {
          return a->deadline < b->deadline;
        }))->deadline;
    const Deadline now = std::chrono::steady_clock::now();
    if (now < first) {
      s->cv.wait_until(lock, first);
      continue;
    }
    Entries late;
    for (const auto& e : s->watched) {
      if (e->deadline > now) continue;
      if (e->running) {
        e->abandoned = true;
        --s->running;
        ++s->abandoned;
      } else {
        std::erase(s->waiting, e);
      }
      late.push_back(e);
    }
    std::erase_if(s->watched, [&](const auto& e) { return e->deadline <= now; });
    fill(s, late);
    lock.unlock();
    answerLate(late);
    lock.lock();
  }
}

}  // namespace

CallLane::CallLane(Options options) : state_(std::make_shared<State>()) {
  state_->options = options;
  state_->watcher = std::thread([s = state_] { watch(s); });
}

CallLane::~CallLane() {
  {
    std::lock_guard lock(state_->m);
    state_->stop = true;
    state_->waiting.clear();
    state_->watched.clear();
  }
  state_->cv.notify_all();
  state_->watcher.join();
}

void CallLane::submit(Call call, std::function<void()> late,
                      std::chrono::steady_clock::duration deadline) {
  auto e = std::make_shared<Entry>();
  e->call = std::move(call);
  e->late = std::move(late);
  e->deadline = std::chrono::steady_clock::now() + deadline;
  Entries now;
  {
    std::lock_guard lock(state_->m);
    if (state_->abandoned >= state_->options.maxAbandoned) {
      now.push_back(e);
    } else {
      state_->waiting.push_back(e);
      state_->watched.push_back(e);
      fill(state_, now);
    }
  }
  state_->cv.notify_all();
  answerLate(now);
}

int CallLane::abandoned() const {
  std::lock_guard lock(state_->m);
  return state_->abandoned;
}

}  // namespace marovek
