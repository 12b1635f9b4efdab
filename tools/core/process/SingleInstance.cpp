#include "tools/core/process/SingleInstance.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace marovek {

namespace {

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool pidfdSignal(int pidfd, int sig) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0;
}

// A pidfd becomes readable once its process has ended.
bool ended(int pidfd, int timeoutMs) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) > 0;
}

}  // namespace

bool SingleInstance::isCore(std::string_view exe, std::string_view c) {
  const std::string_view file = exe.substr(exe.rfind('/') + 1);
  if (file == "MAROVEK Core")
    return c.ends_with("/MAROVEK Core") || c.find("/MAROVEK Core --log") != std::string_view::npos;
  if (file == "node" || file == "nodejs") return c.find("tools/helper.mjs") != std::string_view::npos;
  return false;
}

std::vector<ProcTable::Entry> SingleInstance::targets(const std::vector<ProcTable::Entry>& all,
                                                      pid_t self, pid_t parent, uid_t user) {
  std::vector<ProcTable::Entry> out;
  for (const auto& e : all) {
    if (e.pid == self || e.ppid == parent || e.uid != user) continue;
    if (isCore(e.exe, e.command)) out.push_back(e);
  }
  return out;
}

std::vector<pid_t> SingleInstance::run(const std::function<void(std::string_view)>& log,
                                       const Options& o) {
  const pid_t self = ::getpid(), parent = ::getppid();
  const uid_t user = ::getuid();
  auto found = targets(ProcTable::list(o.procRoot), self, parent, user);
  struct Target {
    pid_t pid;
    int fd;
  };
  std::vector<Target> open;
  for (const auto& e : found) {
    int fd = pidfdOpen(e.pid);
    if (fd >= 0) open.push_back({e.pid, fd});
  }
  // The pidfds pin the processes we listed; list again so that a pid reused between the
  // listing and the open is not taken for a core.
  if (!open.empty()) {
    auto again = targets(ProcTable::list(o.procRoot), self, parent, user);
    std::erase_if(open, [&](const Target& t) {
      bool still = std::any_of(again.begin(), again.end(),
                               [&](const ProcTable::Entry& e) { return e.pid == t.pid; });
      if (!still) ::close(t.fd);
      return !still;
    });
  }
  std::vector<pid_t> stopped;
  for (auto it = open.begin(); it != open.end();) {
    if (pidfdSignal(it->fd, SIGTERM) || errno != ESRCH) {
      stopped.push_back(it->pid);
      ++it;
    } else {
      // Already gone: nothing to stop.
      ::close(it->fd);
      it = open.erase(it);
    }
  }
  // No equivalent of the announcement tool's leftover processes exists here: the Bonjour
  // registration lives inside the core and ends with it.
  if (stopped.empty()) return stopped;
  auto deadline = std::chrono::steady_clock::now() + o.termWait;
  for (const auto& t : open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    ended(t.fd, static_cast<int>(std::max<int64_t>(0, left.count())));
  }
  for (const auto& t : open) {
    if (!ended(t.fd, 0)) pidfdSignal(t.fd, SIGKILL);
    ::close(t.fd);
  }
  std::string ids;
  for (pid_t p : stopped) ids += (ids.empty() ? "" : ", ") + std::to_string(p);
  log("остановил другой помощник (pid " + ids + ") — жду, пока Serato его отпустит");
  std::this_thread::sleep_for(o.settle);
  return stopped;
}

}  // namespace marovek
