#include "tools/core/process/SingleInstance.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace marovek {
namespace {

TEST(SingleInstance, RecognisesCoreCommandLines) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/Applications/MAROVEK Remote.app/Contents/MacOS/MAROVEK Core", true},
      {"/opt/marovek/bin/MAROVEK Core --log", true},
      {"/opt/marovek/bin/MAROVEK Core --log --more", true},
      {"node /src/tools/helper.mjs", true},
      {"/opt/marovek/bin/MAROVEK Core --mapping-xml", false},
      {"vim /notes/MAROVEK Core.txt", false},
      {"/bin/sh -c /x/MAROVEK Core; true", false},
      {"MAROVEK Core", false},
      {"MAROVEK Core --log", false},
      {"", false},
  };
  for (const auto& [command, core] : cases)
    EXPECT_EQ(SingleInstance::isCore(command), core) << command;
}

TEST(SingleInstance, TargetsOnlyOtherCoresOfTheSameUser) {
  const pid_t self = 100, parent = 50;
  const uid_t user = 1000;
  auto entry = [](pid_t pid, pid_t ppid, uid_t uid, std::string command) {
    ProcTable::Entry e;
    e.pid = pid;
    e.ppid = ppid;
    e.uid = uid;
    e.command = std::move(command);
    return e;
  };
  const std::vector<ProcTable::Entry> all = {
      entry(100, 50, 1000, "/b/MAROVEK Core --log"),  // ourselves
      entry(101, 50, 1000, "/b/MAROVEK Core --log"),  // a sibling from our own parent
      entry(102, 60, 1000, "/b/MAROVEK Core --log"),  // left behind by an earlier app run
      entry(103, 60, 0, "/b/MAROVEK Core --log"),     // another user's
      entry(104, 60, 1000, "/b/MAROVEK Core"),
      entry(105, 60, 1000, "/usr/bin/less /b/MAROVEK Core.log"),
      entry(106, 1, 1000, "node /x/tools/helper.mjs"),
  };
  std::vector<pid_t> pids;
  for (const auto& e : SingleInstance::targets(all, self, parent, user)) pids.push_back(e.pid);
  EXPECT_EQ(pids, (std::vector<pid_t>{102, 104, 106}));
}

}  // namespace
}  // namespace marovek
