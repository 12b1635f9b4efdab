/*
 * Checks that the end of a child process is reported to a handler on the main queue. Each test
 * starts a child, makes a source for its pid and resumes it, then runs the main queue, since the
 * handler gets its turn only there.
 */
#include "platform/ProcessSource.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <optional>

#include "platform/Spawn.h"

namespace marovek {
namespace {

using namespace std::chrono_literals;

TEST(ProcessSourceTest, ExitStatusOrTerminatingSignalArrives) {
  // SIGTERM held here for a signal source must not protect the children.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t old;
  // A blocked or ignored signal is inherited through fork and exec. Unless the spawn resets both,
  // the last case would sleep on and exit normally instead of dying of SIGTERM.
  pthread_sigmask(SIG_BLOCK, &term, &old);
  auto oldAction = signal(SIGTERM, SIG_IGN);

  struct Case {
    const char* script;
    ExitStatus want;
    int value;
  };
  // value() folds both outcomes into one number: the exit code as it is, or the signal number made
  // negative, so SIGKILL gives -9.
  const Case cases[] = {
      {"exit 3", {3, 0}, 3},
      {"exit 0", {0, 0}, 0},
      {"exit 255", {255, 0}, 255},
      {"kill -9 $$", {-1, SIGKILL}, -9},
      {"kill -TERM $$; sleep 5", {-1, SIGTERM}, -15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    pid_t pid = Spawn::start("/bin/sh", {"-c", c.script});
    ASSERT_GT(pid, 0);
    std::optional<ExitStatus> got;
    bool cancelled = false;
    auto src = ProcessSource::make(pid, Queue::main(), [&](ExitStatus s) { got = s; });
    ASSERT_NE(src, nullptr);
    src->setCancelHandler([&] { cancelled = true; });
    src->resume();
    // Waits for the cancel handler though nothing here calls cancel, so the source has to end
    // itself after its report.
    EXPECT_TRUE(Queue::runMainUntil([&] { return cancelled; }, 10s));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(got->value(), c.value);
    // Reaped: no zombie is left.
    EXPECT_EQ(::kill(pid, 0), -1);
  }
  signal(SIGTERM, oldAction);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(ProcessSourceTest, ExitBeforeResumeIsStillReported) {
  pid_t pid = Spawn::start("/bin/sh", {"-c", "exit 7"});
  ASSERT_GT(pid, 0);
  std::optional<ExitStatus> got;
  auto src = ProcessSource::make(pid, Queue::main(), [&](ExitStatus s) { got = s; });
  ASSERT_NE(src, nullptr);
  Queue::runMainFor(100ms);  // the child is a zombie by now
  // The child has ended, but a source that was not resumed must hold the report back.
  EXPECT_FALSE(got.has_value());
  src->resume();
  EXPECT_TRUE(Queue::runMainUntil([&] { return got.has_value(); }, 5s));
  EXPECT_EQ(got->value(), 7);
}

TEST(ProcessSourceTest, UnknownProcessCannotBeWatched) {
  EXPECT_EQ(ProcessSource::make(0, Queue::main(), [](ExitStatus) {}), nullptr);
  EXPECT_EQ(ProcessSource::make(-5, Queue::main(), [](ExitStatus) {}), nullptr);
  pid_t pid = Spawn::start("/bin/true", {});
  ASSERT_GT(pid, 0);
  siginfo_t info;
  // Waiting with WEXITED collects the child, so make is given a pid that no longer names it.
  waitid(P_PID, pid, &info, WEXITED);  // reaped: the pid is free
  EXPECT_EQ(ProcessSource::make(pid, Queue::main(), [](ExitStatus) {}), nullptr);
}

}  // namespace
}  // namespace marovek
