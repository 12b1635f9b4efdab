/*
 * Looks through the folders of PATH for notify-send and starts it directly, with the two texts as
 * separate arguments. The pid in running_ is the gate: show() refuses while it is nonzero, and the
 * exit handler, given the main queue, sets it back to zero.
 */
#include "link/Notifier.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "platform/ProcessSource.h"
#include "platform/Queue.h"
#include "platform/Spawn.h"

namespace marovek::link {

std::string Notifier::findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    // An empty element of PATH means the current folder: "/a::/b" tries /a, then ".", then /b.
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string full = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st;
    // Folders usually carry the execute bit too, so access() alone would accept a folder named
    // like the program.
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0)
      return full;
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

bool Notifier::show(const std::string& subtitle, const std::string& text) {
  // One notifier at a time: a burst of requests cannot fill the process table.
  if (running_) return false;
  std::string exe = findOnPath("notify-send");
  if (exe.empty()) return false;
  Spawn::Options o;
  o.open(0, "/dev/null", 0);
  pid_t pid = Spawn::start(exe, {"--app-name=MAROVEK Remote", subtitle, text}, o);
  if (pid <= 0) return false;
  running_ = pid;
  auto source = ProcessSource::make(pid, Queue::main(), [this](ExitStatus) { running_ = 0; });
  if (!source) {
    running_ = 0;  // already gone and reaped elsewhere; nothing to wait for
    return true;
  }
  source->resume();
  return true;
}

}  // namespace marovek::link
