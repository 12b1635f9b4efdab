#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marovek {

// The processes of the machine, read from /proc (in place of ps and pgrep). Tests point it
// at a fake tree: <root>/<pid>/stat, status, cmdline, comm and the symbolic link exe, and
// <root>/stat for the boot time.
//
//   for (const auto& p : ProcTable::list())
//     if (p.command.ends_with("/MAROVEK Core")) ...
class ProcTable {
 public:
  struct Entry {
    pid_t pid = 0;
    pid_t ppid = 0;
    uid_t uid = 0;                  // real user id
    std::vector<std::string> argv;  // the command line, argument by argument
    std::string command;            // argv joined by spaces, as ps prints it; "[name]" without argv
    // The program file it runs, resolved (the interpreter for a script); "" when it cannot be
    // read (another user's process, a kernel thread). A file deleted or replaced since the
    // start keeps its path, without the kernel's " (deleted)".
    std::string exe;
    std::string name;    // the kernel's short name (comm)
    double startMs = 0;  // start time, ms since 1970; 0 when the boot time is unknown
  };

  // Every process that could be read, by ascending pid; processes that vanish while being
  // read, and entries that do not parse, are skipped.
  static std::vector<Entry> list(const std::string& root = "/proc");
  // The processes whose short name is exactly `name`, by ascending pid. Only one small file
  // per process is read to pick them, so this is cheap enough to poll.
  static std::vector<Entry> byName(std::string_view name, const std::string& root = "/proc");
  // The boot time (btime of <root>/stat) in ms since 1970; read once per root; 0 without it.
  static double bootMs(const std::string& root = "/proc");
  // When the process now running as `pid` started, in ms since 1970 (as Entry::startMs, which
  // may be up to a second early); none when no such process can be read.
  static std::optional<double> startMs(pid_t pid, const std::string& root = "/proc");
};

}  // namespace marovek
