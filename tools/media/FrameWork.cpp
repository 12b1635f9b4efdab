/*
 * Keeps the analysis settings shared by the process, runs queued tasks on worker threads and cuts
 * incoming samples into segments. Callers put tasks in one of two queues under m_; a worker in
 * serve() takes one through next(), runs it with the lock released, then lowers outstanding_ and
 * signals done_, on which throttle() and wait() sleep. The segmenter takes no lock, so one thread
 * at a time may feed it, and finish() comes after the last add().
 */
#include "tools/media/FrameWork.h"

#include <sched.h>

#include <algorithm>
#include <utility>

namespace marovek {
namespace {

std::mutex settingsLock;
AnalysisSettings settings;

}  // namespace

void setAnalysisSettings(const AnalysisSettings& s) {
  std::lock_guard lock(settingsLock);
  settings = s;
}

AnalysisSettings analysisSettings() {
  std::lock_guard lock(settingsLock);
  AnalysisSettings s = settings;
  if (s.threads <= 0) {
    // The processors this process may run on, which a pinned one has fewer of.
    cpu_set_t set;
    CPU_ZERO(&set);
    const int n = ::sched_getaffinity(0, sizeof set, &set) == 0
                      ? CPU_COUNT(&set)
                      : int(std::thread::hardware_concurrency());
    // Worked out on the copy at each call, so a stored 0 stays 0: 8 processors give 4 threads, and
    // a hardware_concurrency() of 0 gives 1.
    s.threads = std::clamp(n, 1, 4);
  }
  s.segmentFrames = std::max<std::size_t>(s.segmentFrames, 1);
  return s;
}

FrameWork::FrameWork(int threads) {
  for (int i = 0; i < std::max(threads, 1); ++i) threads_.emplace_back([this] { serve(); });
}

FrameWork::~FrameWork() { stop(); }

// Dropped tasks stay counted in outstanding_, so wait() belongs before this call. A second call
// finds no thread joinable and does nothing more.
void FrameWork::stop() {
  {
    std::lock_guard lock(m_);
    stop_ = true;
  }
  work_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void FrameWork::ordered(std::function<void()> task) {
  {
    std::lock_guard lock(m_);
    ordered_.push_back(std::move(task));
    ++outstanding_;
  }
  work_.notify_one();
}

void FrameWork::any(std::function<void()> task) {
  {
    std::lock_guard lock(m_);
    others_.push_back(std::move(task));
    ++outstanding_;
  }
  work_.notify_one();
}

void FrameWork::throttle(std::size_t limit) {
  std::unique_lock lock(m_);
  done_.wait(lock, [&] { return outstanding_ <= limit; });
}

void FrameWork::wait() {
  std::unique_lock lock(m_);
  done_.wait(lock, [&] { return outstanding_ == 0; });
  // Taking the error out also ends the skipping in serve(), so tasks added afterwards run again.
  if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

// The ordered tasks go first: they carry the whole track's order, the others can catch up.
bool FrameWork::next(std::function<void()>& task, bool& ordered) {
  ordered = !orderedBusy_ && !ordered_.empty();
  auto& from = ordered ? ordered_ : others_;
  if (from.empty()) return false;
  task = std::move(from.front());
  from.pop_front();
  orderedBusy_ = orderedBusy_ || ordered;
  return true;
}

void FrameWork::serve() {
  std::unique_lock lock(m_);
  for (;;) {
    std::function<void()> task;
    bool ordered = false;
    // next() pops the task inside the predicate, so choosing and taking it happen under one hold
    // of m_.
    work_.wait(lock, [&] { return stop_ || next(task, ordered); });
    if (stop_) return;
    // After a failure the rest is not worth doing: wait() reports it.
    const bool skip = error_ != nullptr;
    lock.unlock();
    std::exception_ptr failed;
    try {
      if (!skip) task();
    } catch (...) {
      failed = std::current_exception();
    }
    task = nullptr;  // its segments go before the next one is taken
    lock.lock();
    if (failed && !error_) error_ = failed;
    if (ordered) {
      orderedBusy_ = false;
      // A wake sent while an ordered task was running may have found nothing to take, so the next
      // one is announced again.
      if (!ordered_.empty()) work_.notify_one();
    }
    --outstanding_;
    done_.notify_all();
  }
}

Segmenter::Segmenter(std::size_t lead, std::size_t segmentFrames)
    : next_(lead), frames_(std::max<std::size_t>(segmentFrames, 1)) {}

void Segmenter::add(std::span<const int16_t> samples,
                    const std::function<void(SegmentPtr)>& sealed) {
  while (!samples.empty()) {
    if (!open_) {
      open_ = std::make_shared<Segment>();
      open_->first = next_;
      open_->samples.reserve(2 * frames_);
    }
    auto& s = open_->samples;
    if (oddSample_) {
      s.push_back(odd_);
      s.push_back(samples[0]);
      oddSample_ = false;
      samples = samples.subspan(1);
    } else {
      // Only whole pairs are taken, so s.size() stays even. With frames_ 4, 6 samples held and 5
      // arriving, 2 fill this segment, 2 open the next and the last waits in odd_.
      const std::size_t take = std::min(2 * frames_ - s.size(), samples.size() & ~std::size_t(1));
      s.insert(s.end(), samples.begin(), samples.begin() + std::ptrdiff_t(take));
      samples = samples.subspan(take);
      if (samples.size() == 1) {
        oddSample_ = true;
        odd_ = samples[0];
        samples = {};
      }
    }
    if (s.size() == 2 * frames_) {
      next_ = open_->end();
      sealed(std::move(open_));
      open_.reset();
    }
  }
}

std::size_t Segmenter::finish(const std::function<void(SegmentPtr)>& sealed) {
  // A lone odd sample can open a segment and leave it empty; that one is not passed on.
  if (open_ && !open_->samples.empty()) {
    next_ = open_->end();
    sealed(std::move(open_));
  }
  open_.reset();
  return next_;
}

}  // namespace marovek
