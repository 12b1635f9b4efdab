#include "platform/Spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/Process.h"

namespace marovek {
namespace {

// Runs `shell` -c script with its standard output captured through a pipe on descriptor 1.
std::string output(const std::string& script, Spawn::Options o = {},
                   const char* shell = "/bin/sh") {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  o.dup(p[1], 1);
  pid_t pid = Spawn::start(shell, {"-c", script}, o);
  ::close(p[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  EXPECT_GT(pid, 0);
  if (pid > 0) Process::wait(pid);
  return out;
}

// The descriptors from 3 to 60 that are open in the child, as "3 7 " and so on. The test
// is the shell's own builtin, so nothing else opens descriptors meanwhile.
const char kListFds[] =
    "for n in $(seq 3 60); do [ -e /proc/$$/fd/$n ] && printf '%s ' $n; done; true";

TEST(SpawnTest, OnlyRequestedDescriptorsAreInherited) {
  // Descriptors without close-on-exec, as a careless library would leave them.
  int loose = ::open("/dev/null", O_RDONLY);
  int sv[2];
  ASSERT_TRUE(Spawn::socketPair(sv));
  ASSERT_GE(loose, 0);
  // Placed at fixed numbers so that the second mapping's source is the first's target.
  ASSERT_EQ(::dup2(sv[0], 40), 40);
  ASSERT_EQ(::dup2(sv[1], 41), 41);

  EXPECT_EQ(output(kListFds), "");
  Spawn::Options channel;
  channel.dup(sv[1], 3);
  EXPECT_EQ(output(kListFds, channel), "3 ");

  // 40 -> 41 and 41 -> 40: each child descriptor must end up as the right socket.
  Spawn::Options swapped;
  swapped.dup(40, 41).dup(41, 40);
  EXPECT_EQ(output(kListFds, swapped), "40 41 ");
  // The child's 41 is our 40 (sv[0]), its 40 our 41 (sv[1]).
  ASSERT_EQ(::write(sv[1], "A", 1), 1);
  // bash: dash takes no descriptor above 9 in a redirection.
  EXPECT_EQ(output("read -t 2 -N 1 x <&41; printf %s \"$x\"; printf B >&40", swapped, "/bin/bash"),
            "A");
  char b = 0;
  fcntl(sv[0], F_SETFL, O_NONBLOCK);
  EXPECT_EQ(::read(sv[0], &b, 1), 1);
  EXPECT_EQ(b, 'B');

  for (int fd : {loose, sv[0], sv[1], 40, 41}) ::close(fd);
}

TEST(SpawnTest, OpenRedirectsEnvironmentAndWorkingFolder) {
  Spawn::Options o;
  o.open(0, "/dev/null", O_RDONLY)
      .setEnv("MAROVEK_SPAWN_TEST", "one")
      .setEnv("MAROVEK_SPAWN_TEST", "two")
      .setEnv("HOME", "/nowhere")
      .chdir("/tmp");
  ::setenv("MAROVEK_SPAWN_KEPT", "kept", 1);
  EXPECT_EQ(output("cat; printf '%s|%s|%s|' \"$MAROVEK_SPAWN_TEST\" \"$HOME\" "
                   "\"$MAROVEK_SPAWN_KEPT\"; pwd; env | grep -c '^HOME='",
                   o),
            "two|/nowhere|kept|/tmp\n1\n");
  ::unsetenv("MAROVEK_SPAWN_KEPT");
}

TEST(SpawnTest, ChildStartsWithDefaultSignalHandling) {
  auto old = signal(SIGPIPE, SIG_IGN);
  sigset_t held;
  sigemptyset(&held);
  sigaddset(&held, SIGUSR1);
  sigaddset(&held, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &held, nullptr);
  // The child's ignored and blocked sets; glibc keeps its own real-time signals (32, 33)
  // out of reach, so only the classic signals 1-31 are checked.
  auto text = output("grep -E '^Sig(Ign|Blk)' /proc/$$/status | cut -f2");
  pthread_sigmask(SIG_UNBLOCK, &held, nullptr);
  signal(SIGPIPE, old);
  ASSERT_EQ(text.size(), 34u) << text;
  for (auto line : {text.substr(0, 16), text.substr(17, 16)}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(std::stoull(line, nullptr, 16) & 0x7fffffffull, 0u);
  }
}

TEST(SpawnTest, FailuresGiveMinusOneAndAReason) {
  struct Case {
    const char* path;
    Spawn::Options options;
    int err;
  };
  auto tmp = std::filesystem::temp_directory_path() / ("spawn-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(tmp);
  auto plain = tmp / "plain";
  { std::ofstream(plain) << "not a program\n"; }
  std::filesystem::permissions(
      plain, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  Spawn::Options badDup, badOpen, badDir;
  badDup.dup(987, 3);
  badOpen.open(0, "/no/such/file", O_RDONLY);
  badDir.chdir("/no/such/folder");
  const Case cases[] = {
      {"/no/such/tool", {}, ENOENT},  {plain.c_str(), {}, EACCES},   {"/bin/true", badDup, EBADF},
      {"/bin/true", badOpen, ENOENT}, {"/bin/true", badDir, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    errno = 0;
    EXPECT_EQ(Spawn::start(c.path, {}, c.options), -1);
    EXPECT_EQ(errno, c.err);
  }
  std::filesystem::remove_all(tmp);
}

}  // namespace
}  // namespace marovek
