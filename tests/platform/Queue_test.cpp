#include "platform/Queue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/VirtualClock.h"

namespace marovek {
namespace {

using namespace std::chrono_literals;

TEST(QueueTest, CancelledWorkItemsNeverRun) {
  VirtualClock clock;
  auto serial = Queue::serial("cancel-serial");
  auto pool = Queue::concurrent("cancel-pool", 3);
  struct Case {
    const char* name;
    Queue* queue;
    bool delayed;
  };
  std::vector<Case> cases{{"main now", &Queue::main(), false},
                          {"main later", &Queue::main(), true},
                          {"serial now", serial.get(), false},
                          {"serial later", serial.get(), true},
                          {"pool later", pool.get(), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> kept{0}, dropped{0};
    auto keep = WorkItem::make([&] { ++kept; });
    auto drop = WorkItem::make([&] { ++dropped; });
    // Hold a serial queue's thread so the cancel surely comes before the items are reached.
    std::promise<void> gate;
    auto gateFuture = gate.get_future().share();
    if (c.queue == serial.get()) serial->async([gateFuture] { gateFuture.wait(); });
    if (c.delayed) {
      c.queue->asyncAfter(10s, drop);
      c.queue->asyncAfter(10s, keep);
    } else {
      c.queue->async(drop);
      c.queue->async(keep);
    }
    drop->cancel();
    gate.set_value();
    clock.advance(10s);
    c.queue->sync([] {});
    EXPECT_TRUE(Queue::runMainUntil([&] { return kept == 1; }, 2s));
    EXPECT_EQ(dropped.load(), 0);
  }
}

TEST(QueueTest, AnItemCancelledByEarlierWorkOnTheSameQueueDoesNotRun) {
  auto later = WorkItem::make([] { ADD_FAILURE() << "cancelled item ran"; });
  bool done = false;
  Queue::main().async([&] { later->cancel(); });
  Queue::main().async(later);
  Queue::main().async([&] { done = true; });
  EXPECT_TRUE(Queue::runMainUntil([&] { return done; }, 2s));
}

TEST(QueueTest, SerialQueueRunsInOrderOnOneThreadOfItsOwn) {
  auto q = Queue::serial("order");
  std::vector<int> order;
  std::set<pid_t> threads;
  for (int i = 0; i < 200; ++i)
    q->async([&, i] {
      order.push_back(i);
      threads.insert(gettid());
    });
  int inside = 0;
  q->sync([&] { inside = q->isCurrent() ? 1 : -1; });
  EXPECT_EQ(inside, 1);
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(getpid()), 0u);
  EXPECT_FALSE(q->isCurrent());
  EXPECT_EQ(q->label(), "order");
}

TEST(QueueTest, ConcurrentQueueRunsWorkSideBySide) {
  auto q = Queue::concurrent("side", 3);
  // Each of the three items waits for the other two: only parallel threads get through.
  std::barrier meet(3);
  std::atomic<int> passed{0};
  for (int i = 0; i < 3; ++i)
    q->async([&] {
      meet.arrive_and_wait();
      ++passed;
    });
  EXPECT_TRUE(Queue::runMainUntil([&] { return passed == 3; }, 5s));
}

TEST(QueueTest, SyncFromInsideTheQueueRunsInline) {
  auto q = Queue::serial("inline");
  bool ran = false;
  q->sync([&] { q->sync([&] { ran = true; }); });
  EXPECT_TRUE(ran);
  bool mainRan = false;
  Queue::main().sync([&] { mainRan = Queue::main().isCurrent(); });
  EXPECT_TRUE(mainRan);
}

TEST(QueueTest, RealTimeDelaysAreKept) {
  auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration took{};
  bool done = false;
  Queue::main().asyncAfter(60ms, [&] {
    took = std::chrono::steady_clock::now() - start;
    done = true;
  });
  auto bg = Queue::serial("bg");
  std::atomic<bool> bgDone{false};
  bg->asyncAfter(30ms, [&] { bgDone = true; });
  EXPECT_TRUE(Queue::runMainUntil([&] { return done && bgDone; }, 5s));
  EXPECT_GE(took, 60ms);
}

TEST(QueueTest, RunMainUntilGivesUpAfterItsLimit) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Queue::runMainUntil([] { return false; }, 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

TEST(QueueTest, ReleasedQueueDropsPendingWorkWithoutRunningIt) {
  std::atomic<int> ran{0};
  {
    auto q = Queue::serial("gone");
    q->asyncAfter(1h, [&] { ++ran; });
    q->sync([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 1);
}

TEST(QueueTest, QueueReleasedByItsOwnWorkShutsDownCleanly) {
  for (bool serial : {true, false}) {
    SCOPED_TRACE(serial ? "serial" : "concurrent");
    auto q = serial ? Queue::serial("self") : Queue::concurrent("self", 2);
    std::weak_ptr<Queue> watch = q;
    std::atomic<bool> done{false};
    Queue* raw = q.get();
    raw->async([q = std::move(q), &done]() mutable {
      q.reset();  // the last reference: the queue goes away on its own thread
      done = true;
    });
    EXPECT_TRUE(Queue::runMainUntil([&] { return done.load(); }, 5s));
    EXPECT_TRUE(watch.expired());
    Queue::runMainFor(20ms);  // the detached thread winds down
  }
}

// Timers due together: the first lets go of the queue's last reference on the queue's own
// thread; the ones after it must not reach into the queue that is gone.
TEST(QueueTest, TimersDueAfterTheirQueueWentTouchNothingOfIt) {
  for (bool serial : {true, false}) {
    SCOPED_TRACE(serial ? "serial" : "concurrent");
    auto q = serial ? Queue::serial("timers") : Queue::concurrent("timers", 2);
    std::weak_ptr<Queue> watch = q;
    std::atomic<bool> released{false};
    Queue* raw = q.get();
    raw->sync([&] {
      raw->asyncAfter(30ms, [q = std::move(q), &released]() mutable {
        q.reset();
        released = true;
      });
      for (int i = 0; i < 8; ++i) raw->asyncAfter(30ms, [] {});
    });
    EXPECT_TRUE(Queue::runMainUntil([&] { return released.load() && watch.expired(); }, 5s));
    Queue::runMainFor(50ms);  // the timers left fire, or are dropped with the loop
  }
}

}  // namespace
}  // namespace marovek
