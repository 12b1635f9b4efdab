#pragma once

#include <atomic>
#include <functional>
#include <memory>

namespace marovek {

// A block of work that can be cancelled before it starts. Hand it to Queue::async or
// Queue::asyncAfter; cancel() from any thread guarantees it never runs unless it has
// already started.
//
//   auto item = WorkItem::make([] { ... });
//   Queue::main().asyncAfter(15s, item);
//   item->cancel();
class WorkItem {
 public:
  explicit WorkItem(std::function<void()> fn) : fn_(std::move(fn)) {}
  static std::shared_ptr<WorkItem> make(std::function<void()> fn) {
    return std::make_shared<WorkItem>(std::move(fn));
  }

  void cancel() { cancelled_.store(true); }
  bool isCancelled() const { return cancelled_.load(); }
  // Runs the work unless cancelled; the queues call this.
  void perform() {
    if (!cancelled_.load() && fn_) fn_();
  }

 private:
  std::function<void()> fn_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace marovek
