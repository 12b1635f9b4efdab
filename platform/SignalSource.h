#pragma once

#include <functional>
#include <memory>

#include "platform/Source.h"

namespace marovek {

// Delivers a process signal (SIGTERM, SIGINT, ...) to a handler on a main or serial queue
// instead of its default action. Make it on the queue's own thread (the main thread for the
// main queue). From make() on, the signal no longer ends the process: it is held for the
// source, also when another thread happens to receive it. Several signals that arrive before
// the handler runs give one call. One source per signal; cancel() gives the signal back its
// default action. Children started with Spawn get the default action and an empty mask.
//
//   auto term = SignalSource::make(SIGTERM, Queue::main(), [] { shutdown(); });
//   term->resume();
class SignalSource : public Source {
 public:
  // nullptr when the signal cannot be watched (an invalid number, SIGKILL, SIGSTOP, one
  // already watched, or not called on the queue's thread).
  static std::shared_ptr<SignalSource> make(int signal, Queue& queue,
                                            std::function<void()> handler);

  int signal() const { return signal_; }

  SignalSource(int signal, int fd, Queue& queue, std::function<void()> handler);
  ~SignalSource() override;

 private:
  void arm() override;
  void disarm() override;
  void release() override;
  void onReady() override;

  int signal_;
  int fd_;
  std::function<void()> handler_;
};

}  // namespace marovek
