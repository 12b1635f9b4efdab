#include "platform/SignalSource.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/EventLoop.h"

namespace marovek {

namespace {

constexpr int kMaxSignal = 65;
// The thread whose signalfd waits for each signal; 0 when none does.
std::atomic<int> target[kMaxSignal];

// Runs when the signal reaches a thread that does not block it (one the runtime did not
// start): hands it on to the watching thread, where it stays pending for the signalfd.
void forward(int sig) {
  int saved = errno;
  int tid = (sig > 0 && sig < kMaxSignal) ? target[sig].load() : 0;
  if (tid != 0 && tid != gettid()) syscall(SYS_tgkill, getpid(), tid, sig);
  errno = saved;
}

}  // namespace

std::shared_ptr<SignalSource> SignalSource::make(int signal, Queue& queue,
                                                 std::function<void()> handler) {
  if (signal <= 0 || signal >= kMaxSignal || signal > SIGRTMAX || signal == SIGKILL ||
      signal == SIGSTOP)
    return nullptr;
  if (queue.kind() == Queue::Kind::Concurrent || !queue.loop()->onOwnerThread()) return nullptr;
  int expected = 0;
  if (!target[signal].compare_exchange_strong(expected, gettid())) return nullptr;

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) {
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    target[signal] = 0;
    return nullptr;
  }
  struct sigaction sa {};
  sa.sa_handler = forward;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(signal, &sa, nullptr);
  return std::make_shared<SignalSource>(signal, fd, queue, std::move(handler));
}

SignalSource::SignalSource(int signal, int fd, Queue& queue, std::function<void()> handler)
    : Source(queue), signal_(signal), fd_(fd), handler_(std::move(handler)) {}

SignalSource::~SignalSource() {
  // Never resumed, or cancelled: give the signal back.
  release();
}

void SignalSource::arm() { watchFd(fd_, EPOLLIN); }

// Signals arriving meanwhile stay pending and are reported on resume.
void SignalSource::disarm() { pauseFd(); }

void SignalSource::release() {
  if (fd_ < 0) return;
  unwatchFd();
  ::close(fd_);
  fd_ = -1;
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(signal_, &sa, nullptr);
  target[signal_] = 0;
  int sig = signal_;
  auto unblock = [sig] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  };
  if (loop_->onOwnerThread())
    unblock();
  else
    loop_->post(unblock);
}

void SignalSource::onReady() {
  bool got = false;
  signalfd_siginfo info;
  while (::read(fd_, &info, sizeof info) == sizeof info) got = true;
  if (got) fire(handler_);
}

}  // namespace marovek
