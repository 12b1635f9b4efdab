/*
 * Sends real signals to this process or one of its threads and checks that a handler on the main
 * queue counts them. The counting tests run that queue until the count is reached or five seconds
 * pass. Their handlers capture a local count by reference, so the source is cancelled and the
 * queue run briefly before the count goes out of scope.
 */
#include "platform/SignalSource.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <thread>

namespace marovek {
namespace {

using namespace std::chrono_literals;

TEST(SignalSourceTest, SigtermArrivesThroughTheSourceInsteadOfEndingTheProcess) {
  int count = 0;
  auto term = SignalSource::make(SIGTERM, Queue::main(), [&] { ++count; });
  ASSERT_NE(term, nullptr);
  term->resume();
  ASSERT_EQ(::kill(getpid(), SIGTERM), 0);
  EXPECT_TRUE(Queue::runMainUntil([&] { return count == 1; }, 5s));
  // Sent only after the first was counted: a SIGTERM raised while another is still pending merges
  // with it, and count could stop at 1.
  ASSERT_EQ(::kill(getpid(), SIGTERM), 0);
  EXPECT_TRUE(Queue::runMainUntil([&] { return count == 2; }, 5s));
  term->cancel();
  Queue::runMainFor(10ms);
}

TEST(SignalSourceTest, SignalTakenByAThreadThatDoesNotBlockItStillArrives) {
  // A thread started before the source, as a library's would be, leaves SIGINT unblocked.
  // It waits in read(), where even a sanitizer's deferred handlers run at once.
  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  std::promise<pthread_t> self;
  std::thread foreign([&] {
    self.set_value(pthread_self());
    char c;
    // A handler run on this thread can make read() fail with EINTR, so it is retried until the
    // byte written below arrives.
    while (::read(stop[0], &c, 1) < 0) {
    }
  });
  pthread_t foreignId = self.get_future().get();

  int count = 0;
  auto src = SignalSource::make(SIGINT, Queue::main(), [&] { ++count; });
  ASSERT_NE(src, nullptr);
  src->resume();
  ASSERT_EQ(pthread_kill(foreignId, SIGINT), 0);
  EXPECT_TRUE(Queue::runMainUntil([&] { return count == 1; }, 5s));
  ASSERT_EQ(::write(stop[1], "x", 1), 1);
  foreign.join();
  ::close(stop[0]);
  ::close(stop[1]);
  src->cancel();
  Queue::runMainFor(10ms);
}

TEST(SignalSourceTest, SignalsDuringSuspensionAreReportedOnResume) {
  int count = 0;
  auto src = SignalSource::make(SIGUSR1, Queue::main(), [&] { ++count; });
  ASSERT_NE(src, nullptr);
  ASSERT_EQ(::kill(getpid(), SIGUSR1), 0);
  Queue::runMainFor(20ms);
  EXPECT_EQ(count, 0);
  src->resume();
  EXPECT_TRUE(Queue::runMainUntil([&] { return count == 1; }, 5s));
  src->cancel();
  Queue::runMainFor(10ms);
}

TEST(SignalSourceTest, RefusesWhatCannotBeWatched) {
  // 0 and -1 are not signal numbers, SIGKILL and SIGSTOP cannot be caught, and 4096 is out of
  // range.
  for (int sig : {0, -1, SIGKILL, SIGSTOP, 4096})
    EXPECT_EQ(SignalSource::make(sig, Queue::main(), [] {}), nullptr) << sig;

  auto first = SignalSource::make(SIGUSR2, Queue::main(), [] {});
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(SignalSource::make(SIGUSR2, Queue::main(), [] {}), nullptr);
  // Made on another thread than the queue's.
  std::thread([] { EXPECT_EQ(SignalSource::make(SIGHUP, Queue::main(), [] {}), nullptr); }).join();
  first->cancel();
  // Cancelling and then running the queue frees SIGUSR2 for a new source.
  Queue::runMainFor(10ms);
  auto again = SignalSource::make(SIGUSR2, Queue::main(), [] {});
  EXPECT_NE(again, nullptr);
}

}  // namespace
}  // namespace marovek
