// One polling task of a view: a step that reports when it is finished, then a pause on the
// Clock, again and again until cancelled. A step or pause under way when the loop is cancelled
// runs out without starting the next; restarting cancels the previous loop first.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace marovek::app {

class PollLoop {
 public:
  // The step gets `next`, to be called once when the step is done.
  using Step = std::function<void(std::function<void()> next)>;

  PollLoop() = default;
  ~PollLoop() { cancel(); }
  PollLoop(const PollLoop&) = delete;
  PollLoop& operator=(const PollLoop&) = delete;

  // Runs `first` (if any) now, then `step` after it, with `pause` after every step.
  void start(std::chrono::milliseconds pause, Step step, Step first = {});
  void cancel();
  bool running() const { return token_ != nullptr; }
  // Expires when the loop is cancelled: a step's reply checks it before touching its view.
  std::weak_ptr<bool> token() const { return token_; }
  // Steps finished so far (the first included), over every start of this loop.
  size_t completed() const { return *completed_; }
  // In a pause: the last step has finished and the next waits on the Clock.
  bool paused() const { return token_ && *paused_; }

 private:
  std::shared_ptr<bool> token_;
  std::shared_ptr<size_t> completed_ = std::make_shared<size_t>(0);
  std::shared_ptr<bool> paused_ = std::make_shared<bool>(false);
};

}  // namespace marovek::app
