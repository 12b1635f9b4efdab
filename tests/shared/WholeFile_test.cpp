/*
 * Checks which answer WholeFile::read gives for each kind of path: the bytes, absent, failed with
 * a reason, or too large. Each case makes its own file, folder, pipe or link just before it is
 * read with a limit of 100 bytes. One case reads from a mount whose reads fail, and the same file
 * is read again at the end with the failures turned off.
 */
#include "shared/WholeFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/FileModesHold.h"
#include "tests/TempFolder.h"
#include "tests/tools/core/sensing/FailingMount.h"

namespace marovek {
namespace {

namespace fs = std::filesystem;

// Every way a file may not read, beside those that read: what the reader answers. A read that
// fails after the file opened is a failed read, never a shorter file; nothing waits for a pipe
// that has no writer.
TEST(WholeFile, TellsAFileNotThereFromOneThatCouldNotBeRead) {
  const test::TempFolder folder("wholefile");
  const fs::path& dir = folder.dir;
  test::FailingMount failing;
  ASSERT_TRUE(failing.ok()) << "a FUSE mount needs root and /dev/fuse";
  auto file = [&](const std::string& name, const std::string& bytes) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is returned.
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return (dir / name).string();
  };
  using Got = WholeFile::Got;
  struct Case {
    const char* what;
    // Called in the loop rather than while the table is built, so the files are made only once
    // modes is in place.
    std::function<std::string()> make;  // the path to read
    Got got;
    std::string bytes, why;
  };
  // Only a failed read gives a reason. A path below a plain file counts as absent, just like a
  // missing name, and the 101-byte file is one past the limit and returns none of its bytes.
  const std::vector<Case> cases = {
      {"a whole file", [&] { return file("a", "{\"a\":1}"); }, Got::bytes, "{\"a\":1}", ""},
      {"an empty file", [&] { return file("b", ""); }, Got::bytes, "", ""},
      {"no file", [&] { return (dir / "none").string(); }, Got::absent, "", ""},
      {"under a file, as if a folder", [&] { return file("c", "x") + "/d"; }, Got::absent, "", ""},
      {"a folder",
       [&] {
         fs::create_directory(dir / "e");
         return (dir / "e").string();
       },
       Got::failed, "", "Is a directory"},
      {"a pipe without a writer",
       [&] {
         ::mkfifo((dir / "f").c_str(), 0600);
         return (dir / "f").string();
       },
       Got::failed, "", "not a regular file"},
      {"a link to a file not there",
       [&] {
         // The link itself exists, so this is a failure with its own reason and not an absent
         // file.
         fs::create_symlink(dir / "nowhere", dir / "j");
         return (dir / "j").string();
       },
       Got::failed, "", "a link to a missing file"},
      {"no permission",
       [&] {
         const std::string p = file("g", "secret");
         ::chmod(p.c_str(), 0);
         return p;
       },
       Got::failed, "", "Permission denied"},
      {"reads failing after it opened", [&] { return failing.put("h", std::string(50, 'h')); },
       Got::failed, "", "Input/output error"},
      {"past the limit", [&] { return file("i", std::string(101, 'i')); }, Got::tooLarge, "", ""},
  };
  // Permission bits do not stop root, which the mount above may need, so this must be in place
  // before the case without permission runs.
  test::FileModesHold modes;
  ASSERT_TRUE(modes.ok()) << std::strerror(errno);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const WholeFile f = WholeFile::read(c.make(), 100);
    EXPECT_EQ(int(f.got), int(c.got));
    EXPECT_EQ(f.bytes, c.bytes);
    EXPECT_EQ(f.why, c.why);
  }
  // Shows that the mount really refused a read, so the error did not come from an earlier step.
  EXPECT_GT(failing.failed(), 0);

  // The same file once its reads pass again.
  failing.failing(false);
  // Reads the file that the table case left on the mount; its 50 bytes are within the limit.
  const WholeFile f = WholeFile::read(failing.path("h"), 100);
  EXPECT_EQ(int(f.got), int(Got::bytes));
  EXPECT_EQ(f.bytes, std::string(50, 'h'));
}

}  // namespace
}  // namespace marovek
