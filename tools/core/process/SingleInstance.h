#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ProcTable.h"

namespace marovek {

// Under the app, stops core processes that an earlier app run left behind, so that only one
// core talks to Serato. Only processes of our own user are touched, and every signal goes
// through a pidfd, so a pid that was reused meanwhile is never hit.
class SingleInstance {
 public:
  struct Options {
    std::string procRoot = "/proc";
    std::chrono::milliseconds termWait{3000};  // how long stopped cores get to exit
    std::chrono::milliseconds settle{4000};    // the pause that lets Serato drop the old session
  };

  // True when the process is another core: its program file is the core's ("MAROVEK Core")
  // run as the app runs it (no arguments, or --log first), or the interpreter running the
  // helper script. The command line alone never decides: a bystander such as an editor or
  // `less` with the core's path among its arguments is not a core.
  static bool isCore(std::string_view exe, std::string_view command);
  // The entries to stop: other cores of the same user, not ourselves and not started by our
  // own parent.
  static std::vector<ProcTable::Entry> targets(const std::vector<ProcTable::Entry>& all, pid_t self,
                                               pid_t parent, uid_t user);
  // The whole clean-up; blocks for up to termWait + settle. Returns the pids stopped.
  static std::vector<pid_t> run(const std::function<void(std::string_view)>& log,
                                const Options& options);
  static std::vector<pid_t> run(const std::function<void(std::string_view)>& log) {
    return run(log, Options{});
  }
};

}  // namespace marovek
