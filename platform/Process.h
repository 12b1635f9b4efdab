#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/ExitStatus.h"

namespace marovek {

// Waiting for children and running tools to completion.
//
//   pid_t pid = Spawn::start("/usr/bin/ffmpeg", args, opts);
//   auto st = Process::wait(pid, 30s);
//   if (!st) { ::kill(pid, SIGTERM); Process::wait(pid); }
//
//   auto [status, out] = Process::runTool("/usr/bin/pgrep", {"-x", "jackd"});
class Process {
 public:
  // Reaps child `pid`, waiting at most `timeout` (none: as long as it takes). nullopt when the
  // child is still running at the time-out, or when `pid` is not a child of this process (or
  // was reaped already, by a ProcessSource say).
  static std::optional<ExitStatus> wait(
      pid_t pid, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // Reaps the child behind a pidfd that reported its exit; an unknown status when it is not
  // our child or was reaped already.
  static ExitStatus reap(int pidfd);

  struct ToolResult {
    int status;       // exit code; 128 + signal when a signal ended it; -1 when it could not start
    std::string out;  // its standard output as UTF-8, invalid sequences replaced by U+FFFD
    bool operator==(const ToolResult&) const = default;
  };
  // Runs `path` with `args`, standard input from /dev/null, standard error discarded; reads
  // all of its standard output, then reaps it. Blocks for the tool's run time. (-1, "") when
  // it cannot start.
  static ToolResult runTool(const std::string& path, const std::vector<std::string>& args);
};

}  // namespace marovek
