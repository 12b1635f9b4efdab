#include "tools/core/process/SingleInstance.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace marovek {
namespace {

// A process is a core by its program file; the command-line patterns only tell how it was
// started (the app runs it bare or with --log first; the helper script runs under node).
TEST(SingleInstance, RecognisesCoresByTheirProgramFile) {
  struct Case {
    std::string exe, command;
    bool core;
  };
  const std::string bin = "/opt/marovek/bin/MAROVEK Core";
  const std::vector<Case> cases = {
      {bin, bin, true},
      {bin, bin + " --log", true},
      {bin, bin + " --log --more", true},
      {"/usr/bin/node", "node /src/tools/helper.mjs", true},
      {"/usr/bin/nodejs", "nodejs /src/tools/helper.mjs --log", true},
      {bin, bin + " --mapping-xml", false},  // a tool run, not a server
      {bin, "MAROVEK Core --log", false},     // not started by a path, as the app never does
      // Bystanders with the core's path or the script among their arguments.
      {"/usr/bin/less", "less " + bin, false},
      {"/usr/bin/tail", "tail -f /x/MAROVEK Core --log", false},
      {"/usr/bin/dash", "/bin/sh -c /x/MAROVEK Core --log", false},
      {"/usr/bin/vim", "vim /src/tools/helper.mjs", false},
      {"/usr/bin/node", "node /src/other.mjs", false},
      {"/opt/marovek/bin/MAROVEK Core.old", bin, false},
      // Unreadable program file (another user's process): never a core.
      {"", bin + " --log", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SingleInstance::isCore(c.exe, c.command), c.core) << c.exe << " | " << c.command;
}

TEST(SingleInstance, TargetsOnlyOtherCoresOfTheSameUser) {
  const pid_t self = 100, parent = 50;
  const uid_t user = 1000;
  auto entry = [](pid_t pid, pid_t ppid, uid_t uid, std::string command,
                  std::string exe = "/b/MAROVEK Core") {
    ProcTable::Entry e;
    e.pid = pid;
    e.ppid = ppid;
    e.uid = uid;
    e.command = std::move(command);
    e.exe = std::move(exe);
    return e;
  };
  const std::vector<ProcTable::Entry> all = {
      entry(100, 50, 1000, "/b/MAROVEK Core --log"),  // ourselves
      entry(101, 50, 1000, "/b/MAROVEK Core --log"),  // a sibling from our own parent
      entry(102, 60, 1000, "/b/MAROVEK Core --log"),  // left behind by an earlier app run
      entry(103, 60, 0, "/b/MAROVEK Core --log"),     // another user's
      entry(104, 60, 1000, "/b/MAROVEK Core"),
      entry(105, 60, 1000, "/usr/bin/less /b/MAROVEK Core", "/usr/bin/less"),
      entry(106, 1, 1000, "node /x/tools/helper.mjs", "/usr/bin/node"),
  };
  std::vector<pid_t> pids;
  for (const auto& e : SingleInstance::targets(all, self, parent, user)) pids.push_back(e.pid);
  EXPECT_EQ(pids, (std::vector<pid_t>{102, 104, 106}));
}

}  // namespace
}  // namespace marovek
