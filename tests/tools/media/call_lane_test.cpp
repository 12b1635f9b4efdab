// Calls that block for good (a read on a mount that hangs) are answered by their deadline and
// left behind, and never hold up the calls after them nor more threads than the lane allows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/link/ProcStatus.h"
#include "tools/media/CallLane.h"

namespace marovek {
namespace {

using namespace std::chrono_literals;

// What the calls and their lates did, in order, and a gate that holds the blocking calls.
class Record {
 public:
  void add(const std::string& what) {
    std::lock_guard lock(m_);
    seen_.push_back(what);
    cv_.notify_all();
  }
  // Waits (a minute at most, for a stuck test) until `what` has been seen.
  bool waitFor(const std::string& what) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 60s, [&] { return countLocked(what) > 0; });
  }
  int count(const std::string& what) {
    std::lock_guard lock(m_);
    return countLocked(what);
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(m_);
    return seen_;
  }
  void hold() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
  bool open_ = false;

  int countLocked(const std::string& what) const {
    return int(std::count(seen_.begin(), seen_.end(), what));
  }
};

// A call that answers "<name> done" (when it still may) after waiting at the gate if `blocks`,
// and whose late answers "<name> late".
void submit(CallLane& lane, Record& r, const std::string& name, bool blocks,
            std::chrono::milliseconds deadline) {
  lane.submit(
      [&r, name, blocks](CallLane::Claim& claim) {
        r.add(name + " ran");
        if (blocks) r.hold();
        if (claim.take()) r.add(name + " done");
        r.add(name + " ended");
      },
      [&r, name] { r.add(name + " late"); }, deadline);
}

// Waits until no call is left behind any more.
bool noneLeftBehind(const CallLane& lane) {
  for (int i = 0; i < 6000 && lane.abandoned() > 0; ++i) std::this_thread::sleep_for(10ms);
  return lane.abandoned() == 0;
}

TEST(CallLane, ABlockedCallIsAnsweredLateAndLeftBehindWhileOthersRun) {
  Record r;
  {
    CallLane lane({.limit = 2, .maxAbandoned = 4});
    submit(lane, r, "hung", true, 200ms);
    submit(lane, r, "quick", false, 60s);
    ASSERT_TRUE(r.waitFor("hung late"));
    ASSERT_TRUE(r.waitFor("quick done"));
    // Still blocked: left behind and counted.
    EXPECT_EQ(r.count("hung ended"), 0);
    EXPECT_EQ(lane.abandoned(), 1);
    // Left behind, it no longer holds a place: two more run beside it with the limit of two.
    submit(lane, r, "a", true, 60s);
    submit(lane, r, "b", false, 60s);
    ASSERT_TRUE(r.waitFor("a ran"));
    ASSERT_TRUE(r.waitFor("b done"));
    r.open();
    for (const char* name : {"hung", "quick", "a", "b"})
      ASSERT_TRUE(r.waitFor(std::string(name) + " ended"));
    EXPECT_TRUE(noneLeftBehind(lane));
  }
  // Each was answered once: the blocked call's own answer came too late to be given.
  for (const char* name : {"hung", "quick", "a", "b"})
    EXPECT_EQ(r.count(std::string(name) + " done") + r.count(std::string(name) + " late"), 1)
        << name;
  EXPECT_EQ(r.count("hung done"), 0);
}

TEST(CallLane, CallsBeyondTheLimitWaitInTurnUntilTheirDeadline) {
  Record r;
  CallLane lane({.limit = 1, .maxAbandoned = 4});
  submit(lane, r, "hung", true, 500ms);
  // Waiting behind it: one whose deadline comes first is answered late without running; the
  // others run in turn once the blocked call is left behind.
  submit(lane, r, "first", false, 60s);
  submit(lane, r, "short", false, 100ms);
  submit(lane, r, "second", false, 60s);
  ASSERT_TRUE(r.waitFor("second done"));
  auto seen = r.seen();
  auto at = [&](const std::string& what) {
    return std::find(seen.begin(), seen.end(), what) - seen.begin();
  };
  EXPECT_EQ(r.count("short ran"), 0);
  EXPECT_EQ(r.count("short late"), 1);
  EXPECT_LT(at("short late"), at("hung late"));
  // The blocked call is left behind at its deadline, and its place goes to the next in turn
  // then: the next may run before the blocked call's late answer is given, never before the
  // deadline of the short one, which came earlier.
  EXPECT_LT(at("short late"), at("first ran"));
  EXPECT_LT(at("first done"), at("second ran"));
  r.open();
  ASSERT_TRUE(r.waitFor("second ended"));
  EXPECT_TRUE(noneLeftBehind(lane));
}

// Left behind, a call keeps its thread until it ends by itself. Blocking calls, more than may
// run, each waiting one with a later deadline than the ones ahead of it, so that those ahead are
// left behind one by one while it waits: once as many are left behind as allowed, none is
// started any more, waiting or new, and each is answered late without a thread. The threads
// held stay within the limit and that bound.
TEST(CallLane, WithAsManyLeftBehindAsAllowedNoCallIsStarted) {
  Record r;
  const CallLane::Options options{.limit = 2, .maxAbandoned = 2};
  const long threadsBefore = test::statusKb(::getpid(), "Threads");
  CallLane lane(options);
  constexpr int CALLS = 8;
  auto name = [](int i) { return "c" + std::to_string(i); };
  for (int i = 0; i < CALLS; ++i) submit(lane, r, name(i), true, 100ms + i * 300ms);
  for (int i = 0; i < CALLS; ++i) ASSERT_TRUE(r.waitFor(name(i) + " late"));
  // Every call started was left behind at its deadline and is held still, on a thread of its
  // own beside the lane's.
  const int held = lane.abandoned();
  const long threads = test::statusKb(::getpid(), "Threads") - threadsBefore;
  std::printf("%d blocking calls: %d started and held, %ld threads more than before the lane\n",
              CALLS, held, threads);
  EXPECT_LE(held, options.limit + options.maxAbandoned);
  EXPECT_LE(threads, 1 + options.limit + options.maxAbandoned);
  auto started = [&] {
    int n = 0;
    for (int i = 0; i < CALLS; ++i) n += r.count(name(i) + " ran");
    return n;
  };
  for (int i = 0; i < 6000 && started() < held; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(started(), held);
  // Answered before submit returns, on this thread, and never run.
  submit(lane, r, "next", false, 60s);
  EXPECT_EQ(r.count("next late"), 1);
  EXPECT_EQ(r.count("next ran"), 0);
  EXPECT_EQ(lane.abandoned(), held);
  // Once those have ended, calls run again.
  r.open();
  ASSERT_TRUE(noneLeftBehind(lane));
  submit(lane, r, "after", false, 60s);
  EXPECT_TRUE(r.waitFor("after ended"));
  for (int i = 0; i < CALLS; ++i) EXPECT_EQ(r.count(name(i) + " done"), 0) << name(i);
}

// Waiting for a call: its result, what it throws, or nothing once its deadline has passed
// while it is still held.
TEST(CallLane, AwaitGivesTheResultTheFailureOrNothingAtTheDeadline) {
  Record r;
  CallLane lane({.limit = 4, .maxAbandoned = 4});
  EXPECT_EQ(lane.await<int>([] { return 7; }, 60s), 7);
  EXPECT_THROW(lane.await<int>([]() -> int { throw std::runtime_error("unreadable"); }, 60s),
               std::runtime_error);
  const auto held = lane.await<int>(
      [&r] {
        r.hold();
        r.add("held ended");
        return 1;
      },
      200ms);
  EXPECT_FALSE(held);
  EXPECT_EQ(r.count("held ended"), 0);
  EXPECT_EQ(lane.abandoned(), 1);
  r.open();
  ASSERT_TRUE(r.waitFor("held ended"));
  EXPECT_TRUE(noneLeftBehind(lane));
}

}  // namespace
}  // namespace marovek
