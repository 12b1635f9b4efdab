#include "platform/Queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/EventLoop.h"
#include "platform/FdSource.h"
#include "platform/TimerSource.h"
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

// Holds a queue's own thread in a task until open(): what reaches the queue's loop meanwhile
// is all done in the one pass after it.
class Held {
 public:
  explicit Held(Queue& q) {
    std::promise<void> in;
    auto entered = in.get_future();
    q.loop()->post([&in, gate = gate_.get_future().share()] {
      in.set_value();
      gate.wait();
    });
    entered.wait();
  }
  void open() { gate_.set_value(); }

 private:
  std::promise<void> gate_;
};

// Waits until no thread of this process carries the label (a queue's threads carry its own):
// a queue that went has ended its last pass.
bool threadsEnded(const std::string& label) {
  return Queue::runMainUntil(
      [&] {
        std::error_code ec;
        for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
          std::ifstream comm(t.path() / "comm");
          std::string name;
          if (std::getline(comm, name) && name == label) return false;
        }
        return true;
      },
      5s);
}

// A queue that goes in a pass on its own thread, while more of its work is due in that pass.
struct Going {
  Going(bool serial, const std::string& name)
      : label(name),
        q(serial ? Queue::serial(name) : Queue::concurrent(name, 2)),
        watch(q),
        loop(q->loop()),
        raw(q.get()) {}

  // Lets go of the last reference through the handler of a source cancelled now: the source,
  // and the queue with it, goes on the queue's own thread once the cancellation is done there.
  void letGoByACancelledSource() {
    TimerSource::make(*raw, [q = std::move(q)] {})->cancel();
  }

  // After that pass: the queue's threads have ended and nothing more of it ran. `left`, a
  // resumed source of the queue, is cancelled then and lets go of the loop at once.
  void expectDropped(std::shared_ptr<Source> left) {
    EXPECT_TRUE(threadsEnded(label));
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(after.load(), 0);
    left->cancel();
    left.reset();
    EXPECT_TRUE(loop.expired());
  }

  std::string label;
  std::shared_ptr<Queue> q;
  std::weak_ptr<Queue> watch;
  std::weak_ptr<EventLoop> loop;
  Queue* raw;
  std::atomic<int> after{0};
};

// Timers due in the pass whose work lets go of the queue's last reference on the queue's own
// thread: the ones after it are dropped with the queue and reach into nothing of it. A serial
// queue's timer lets go of it; a concurrent queue's timers run on its pool, so there the last
// reference goes with a source cancelled meanwhile.
TEST(QueueTest, TimersDueAfterTheirQueueWentTouchNothingOfIt) {
  for (bool serial : {true, false}) {
    SCOPED_TRACE(serial ? "serial" : "concurrent");
    Going g(serial, "gone-timers");
    auto ticker = TimerSource::make(*g.raw, [&g] { ++g.after; });
    auto arm = [&g, t = ticker.get()] {
      for (int i = 0; i < 8; ++i) g.raw->asyncAfter(0ns, [&g] { ++g.after; });
      t->schedule(0ns);
      t->resume();
    };
    Held held(*g.raw);
    if (serial) {
      g.raw->loop()->post([&g, arm, q = std::move(g.q)]() mutable {
        g.raw->asyncAfter(0ns, [q = std::move(q)]() mutable { q.reset(); });
        arm();
      });
    } else {
      g.raw->loop()->post(arm);
      g.letGoByACancelledSource();
    }
    held.open();
    g.expectDropped(std::move(ticker));
  }
}

// The same for the rest of such a pass: work posted after the task that let go of the queue, a
// source's cancel handler, and a source of a descriptor that is ready.
TEST(QueueTest, WorkLeftInThePassThatLetGoOfTheQueueIsDropped) {
  for (bool serial : {true, false}) {
    SCOPED_TRACE(serial ? "serial" : "concurrent");
    Going g(serial, "gone-rest");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    auto reader = FdSource::read(fds[0], *g.raw, [&g] { ++g.after; });
    Held held(*g.raw);
    reader->resume();
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    if (serial) {
      g.raw->async([q = std::move(g.q)]() mutable { q.reset(); });
      g.raw->async([&g] { ++g.after; });
      auto closer = TimerSource::make(*g.raw, [] {});
      closer->setCancelHandler([&g] { ++g.after; });
      closer->cancel();
    } else {
      g.letGoByACancelledSource();
    }
    held.open();
    g.expectDropped(std::move(reader));
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

}  // namespace
}  // namespace marovek
