/*
 * Exercises FdSource over socket pairs: handlers run on a queue when a descriptor is readable or
 * writable, and a cancel handler runs once the source is finished. Sources start suspended, so a
 * test sets the cancel handler first and then calls resume. Those on the main queue make progress
 * only while the test runs that queue through runMainUntil or runMainFor. Where a test closes the
 * descriptor itself, it does so in the cancel handler, when no read can still be using it.
 */
#include "platform/FdSource.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Spawn.h"

namespace marovek {
namespace {

using namespace std::chrono_literals;

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Reads what is there now; false at end of file.
bool drain(int fd, std::string& into) {
  // The loop reads until nothing is left, so the descriptor must be non-blocking; on a blocking
  // one the last read would hang once the buffer was empty.
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    return n < 0;  // EAGAIN: more may come
  }
}

// Owns both ends of a socket pair, with only end a made non-blocking. A test whose cancel handler
// closes a sets it to -1 afterwards, so the destructor cannot close an unrelated descriptor that
// has been given the same number.
struct Pair {
  int a = -1, b = -1;
  Pair() {
    int sv[2];
    EXPECT_TRUE(Spawn::socketPair(sv));
    a = sv[0];
    b = sv[1];
    fcntl(a, F_SETFL, O_NONBLOCK);
  }
  ~Pair() {
    if (a >= 0 && isOpen(a)) ::close(a);
    if (b >= 0) ::close(b);
  }
};

TEST(FdSourceTest, ReadSourceDeliversASocketsBytesThenEndOfFile) {
  Pair p;
  std::string got;
  bool eof = false, closedInCancel = false;
  // Declared before it is assigned so that the handler can reach it by reference and cancel it; a
  // captured copy would still be null, as the lambda is built before read returns.
  std::shared_ptr<FdSource> src;
  src = FdSource::read(p.a, Queue::main(), [&] {
    if (!drain(p.a, got)) {
      eof = true;
      src->cancel();
    }
  });
  src->setCancelHandler([&, fd = p.a] {
    ::close(fd);
    closedInCancel = true;
  });
  src->resume();

  // Three writes with pauses between them let the handler run more than once. The shutdown that
  // follows gives the reader end of file while b itself stays open for Pair to close.
  std::thread writer([fd = p.b] {
    for (const char* part : {"hello ", "from ", "the other side"}) {
      ASSERT_GT(::write(fd, part, strlen(part)), 0);
      std::this_thread::sleep_for(5ms);
    }
    ::shutdown(fd, SHUT_WR);
  });
  EXPECT_TRUE(Queue::runMainUntil([&] { return closedInCancel; }, 5s));
  writer.join();
  EXPECT_EQ(got, "hello from the other side");
  EXPECT_TRUE(eof);
  EXPECT_FALSE(isOpen(p.a));
  p.a = -1;
}

TEST(FdSourceTest, SuspendedSourceHoldsEventsUntilResumed) {
  Pair p;
  std::string got;
  auto src = FdSource::read(p.a, Queue::main(), [&] { drain(p.a, got); });
  // Never resumed yet: data waits.
  ASSERT_EQ(::write(p.b, "x", 1), 1);
  Queue::runMainFor(30ms);
  EXPECT_EQ(got, "");
  src->resume();
  EXPECT_TRUE(Queue::runMainUntil([&] { return got == "x"; }, 2s));

  // Suspensions nest: two suspends need two resumes.
  src->suspend();
  // Two suspends put the count at 2, so the first resume leaves it at 1 and "y" stays unread; the
  // second brings it to 0 and the waiting byte is delivered.
  src->suspend();
  ASSERT_EQ(::write(p.b, "y", 1), 1);
  src->resume();
  Queue::runMainFor(30ms);
  EXPECT_EQ(got, "x");
  src->resume();
  EXPECT_TRUE(Queue::runMainUntil([&] { return got == "xy"; }, 2s));
  src->cancel();
}

TEST(FdSourceTest, NoHandlerRunsAfterCancelAndTheCancelHandlerRunsOnce) {
  Pair p;
  int handlerRuns = 0, cancelRuns = 0;
  auto src = FdSource::read(p.a, Queue::main(), [&] { ++handlerRuns; });
  src->setCancelHandler([&] { ++cancelRuns; });
  src->resume();
  ASSERT_EQ(::write(p.b, "z", 1), 1);
  // The byte is already waiting, but the main queue has not run since resume, so the handler has
  // had no chance to start. The second cancel and the late resume must change nothing.
  src->cancel();
  src->cancel();
  src->resume();
  Queue::runMainFor(50ms);
  EXPECT_EQ(handlerRuns, 0);
  EXPECT_EQ(cancelRuns, 1);
  EXPECT_TRUE(src->isCancelled());
}

TEST(FdSourceTest, CancelFromAnotherThreadWaitsForTheRunningHandler) {
  auto q = Queue::serial("fd-cancel");
  Pair p;
  std::promise<void> entered;
  std::mutex m;
  std::vector<std::string> order;
  auto note = [&](const char* what) {
    std::lock_guard lock(m);
    order.push_back(what);
  };
  std::atomic<bool> cancelled{false};
  auto src = FdSource::read(p.a, *q, [&] {
    note("handler");
    entered.set_value();
    std::this_thread::sleep_for(50ms);
    note("handler done");
  });
  src->setCancelHandler([&, fd = p.a] {
    note("cancel handler");
    ::close(fd);  // safe: no handler is reading any more
    cancelled = true;
  });
  src->resume();
  ASSERT_EQ(::write(p.b, "w", 1), 1);
  // Makes sure cancel lands inside the handler's 50 ms sleep. The handler leaves its byte unread,
  // so the descriptor stays readable, and only the cancel prevents a second run, in which
  // set_value would throw.
  entered.get_future().wait();
  src->cancel();  // from the main thread, while the handler sleeps
  EXPECT_TRUE(Queue::runMainUntil([&] { return cancelled.load(); }, 2s));
  EXPECT_EQ(order, (std::vector<std::string>{"handler", "handler done", "cancel handler"}));
  p.a = -1;
}

TEST(FdSourceTest, WriteSourceReportsRoomInTheBuffer) {
  Pair p;
  fcntl(p.b, F_SETFL, O_NONBLOCK);
  // Fill the socket so that it is not writable, then drain it from the other end.
  std::string chunk(65536, 'q');
  // A short write still counts as progress; the loop ends when the non-blocking write fails
  // because the buffer is full.
  while (::write(p.b, chunk.data(), chunk.size()) > 0) {
  }
  std::atomic<int> writable{0};
  auto src = FdSource::write(p.b, Queue::main(), [&] { ++writable; });
  src->resume();
  Queue::runMainFor(30ms);
  EXPECT_EQ(writable.load(), 0);
  std::string sink;
  drain(p.a, sink);
  EXPECT_TRUE(Queue::runMainUntil([&] { return writable > 0; }, 2s));
  src->cancel();
}

TEST(FdSourceTest, ReadAndWriteSourcesShareADescriptor) {
  Pair p;
  std::string got;
  int writes = 0;
  auto rs = FdSource::read(p.a, Queue::main(), [&] { drain(p.a, got); });
  std::shared_ptr<FdSource> ws;
  ws = FdSource::write(p.a, Queue::main(), [&] {
    ++writes;
    EXPECT_EQ(::write(p.a, "out", 3), 3);
    // The socket still has room after three bytes, so without this suspend the handler would be
    // called again and writes would pass 1.
    ws->suspend();
  });
  rs->resume();
  ws->resume();
  ASSERT_EQ(::write(p.b, "in", 2), 2);
  EXPECT_TRUE(Queue::runMainUntil([&] { return got == "in" && writes == 1; }, 2s));
  char buf[8] = {};
  EXPECT_EQ(::read(p.b, buf, sizeof buf), 3);

  // Cancelling one leaves the other working.
  ws->cancel();
  ASSERT_EQ(::write(p.b, "more", 4), 4);
  EXPECT_TRUE(Queue::runMainUntil([&] { return got == "inmore"; }, 2s));
  EXPECT_EQ(writes, 1);
  rs->cancel();
  Queue::runMainFor(10ms);
}

TEST(FdSourceTest, HandlersRunOnTheirQueueOneAtATime) {
  auto serial = Queue::serial("fd-serial");
  auto pool = Queue::concurrent("fd-pool", 4);
  for (Queue* q : {serial.get(), pool.get()}) {
    SCOPED_TRACE(q->label());
    Pair p;
    std::atomic<int> inside{0}, overlap{0}, onQueue{0}, calls{0};
    std::atomic<size_t> bytes{0};
    auto src = FdSource::read(p.a, *q, [&, fd = p.a, q] {
      // fetch_add returns the count before adding, so a lone handler sees 0, while one that enters
      // during another sees 1 and is counted as an overlap. On the pool of 4 this shows that the
      // source itself keeps its handlers apart.
      if (inside.fetch_add(1) > 0) ++overlap;
      if (q->isCurrent()) ++onQueue;
      ++calls;
      std::this_thread::sleep_for(1ms);
      char c;
      if (::read(fd, &c, 1) == 1) ++bytes;  // one byte per call: stays readable
      --inside;
    });
    src->resume();
    std::string data(20, 'd');
    ASSERT_EQ(::write(p.b, data.data(), data.size()), 20);
    EXPECT_TRUE(Queue::runMainUntil([&] { return bytes == 20; }, 5s));
    src->cancel();
    // The last byte is counted before its handler leaves, and the handler uses these locals by
    // reference, so the test waits for it to finish before they go out of scope.
    EXPECT_TRUE(Queue::runMainUntil([&] { return inside == 0; }, 2s));
    EXPECT_EQ(overlap.load(), 0);
    EXPECT_EQ(onQueue.load(), calls.load());
  }
}

}  // namespace
}  // namespace marovek
