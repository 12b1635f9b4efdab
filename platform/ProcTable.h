#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace marovek {

// The processes of the machine, read from /proc (in place of ps and pgrep). Tests point it
// at a fake tree: <root>/<pid>/stat, <root>/<pid>/status, <root>/<pid>/cmdline and the
// symbolic link <root>/<pid>/exe.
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
  };

  // Every process that could be read, by ascending pid; processes that vanish while being
  // read, and entries that do not parse, are skipped.
  static std::vector<Entry> list(const std::string& root = "/proc");
};

}  // namespace marovek
