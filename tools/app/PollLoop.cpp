/*
 * Chains step, pause and next step through callbacks, with no thread of its own. Each link first
 * checks a weak token, so dropping the single strong one ends the chain at the next link.
 */
#include "tools/app/PollLoop.h"

#include "platform/Queue.h"

namespace marovek::app {

namespace {

struct Loop : std::enable_shared_from_this<Loop> {
  std::weak_ptr<bool> token;
  std::shared_ptr<size_t> completed;
  std::shared_ptr<bool> paused;
  std::chrono::milliseconds pause;
  PollLoop::Step step;

  void run() {
    if (!token.lock()) return;
    *paused = false;
    // The callback owns the loop, since PollLoop keeps only the token and the shared counters: a
    // late reply still finds valid memory.
    auto self = shared_from_this();
    step([self] {
      if (!self->token.lock()) return;
      ++*self->completed;
      *self->paused = true;
      Queue::main().asyncAfter(self->pause, [self] { self->run(); });
    });
  }
};

}  // namespace

void PollLoop::start(std::chrono::milliseconds pause, Step step, Step first) {
  cancel();
  token_ = std::make_shared<bool>(true);
  auto loop = std::make_shared<Loop>();
  loop->token = token_;
  loop->completed = completed_;
  *paused_ = false;
  loop->paused = paused_;
  loop->pause = pause;
  loop->step = std::move(step);
  if (!first) return loop->run();
  std::weak_ptr<bool> token = token_;
  first([loop, token] {
    if (!token.lock()) return;
    ++*loop->completed;
    loop->run();
  });
}

void PollLoop::cancel() { token_.reset(); }

}  // namespace marovek::app
