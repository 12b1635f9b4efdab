/*
 * Waits for children through waitid and runs tools with their output captured. Reaping goes
 * through one helper, which retries after EINTR and turns the kernel's report into an ExitStatus.
 * A wait with a time limit polls a pidfd and reaps only once that is readable, so a child still
 * running at the limit is left for a later call.
 */
#include "platform/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Spawn.h"
#include "platform/Text.h"

#ifndef P_PIDFD
#define P_PIDFD static_cast<idtype_t>(3)
#endif

namespace marovek {

namespace {

ExitStatus fromInfo(const siginfo_t& info) {
  ExitStatus s;
  // si_status is the exit code after a normal exit but the signal number after a kill, so si_code
  // decides which field it fills.
  if (info.si_code == CLD_EXITED) {
    s.code = info.si_status;
  } else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
    s.code = -1;
    s.signal = info.si_status;
  }
  return s;
}

// Reaps; nullopt when there is nothing of ours to reap.
std::optional<ExitStatus> waitOn(idtype_t type, id_t id) {
  siginfo_t info{};
  for (;;) {
    if (waitid(type, id, &info, WEXITED) == 0) return fromInfo(info);
    if (errno != EINTR) return std::nullopt;
  }
}

}  // namespace

ExitStatus Process::reap(int pidfd) {
  // The pidfd said the process has ended, so this returns at once; a non-child fails at once.
  return waitOn(P_PIDFD, static_cast<id_t>(pidfd)).value_or(ExitStatus{});
}

std::optional<ExitStatus> Process::wait(pid_t pid,
                                        std::optional<std::chrono::milliseconds> timeout) {
  if (pid <= 0) return std::nullopt;
  if (!timeout) return waitOn(P_PID, static_cast<id_t>(pid));
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return std::nullopt;
  using clock = std::chrono::steady_clock;
  auto end = clock::now() + *timeout;
  std::optional<ExitStatus> out;
  for (;;) {
    // Worked out anew on each pass, so a signal does not lengthen the wait. Rounded up, since 0.4
    // ms cut to 0 would make poll return at once and the loop spin.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0)));
    if (r > 0) {
      out = waitOn(P_PIDFD, static_cast<id_t>(fd));
      break;
    }
    if ((r == 0 && left <= 0) || (r < 0 && errno != EINTR)) break;
  }
  ::close(fd);
  return out;
}

Process::ToolResult Process::runTool(const std::string& path,
                                     const std::vector<std::string>& args) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {-1, ""};
  Spawn::Options o;
  o.open(0, "/dev/null", O_RDONLY).dup(p[1], 1).open(2, "/dev/null", O_WRONLY);
  // The parent's own write end is closed right after the start; left open, it would keep read from
  // ever reporting the end.
  pid_t pid = Spawn::start(path, args, o);
  ::close(p[1]);
  if (pid < 0) {
    ::close(p[0]);
    return {-1, ""};
  }
  // Read to the end before waiting, so a tool with much output never blocks on a full pipe.
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(p[0], buf, sizeof buf);
    if (r > 0) {
      bytes.append(buf, static_cast<size_t>(r));
    } else if (r == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(p[0]);
  auto st = wait(pid);
  int status = -1;
  // Signal 9 gives 137. Without a status the result is -1, still with the output read.
  if (st) status = st->signal != 0 ? 128 + st->signal : st->code;
  return {status, sanitizeUtf8(bytes)};
}

}  // namespace marovek
