/*
 * Checks the process table read from a folder laid out like /proc. The fixture tests build a fake
 * tree and pass its root to list, byName and bootMs, so parents, names and times are known
 * exactly. The tests on the real system pass no root and look for the test program itself. Results
 * are checked by position, which relies on their being sorted by pid.
 */
#include "platform/ProcTable.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace marovek {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

class ProcTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test's name keep trees apart when several tests run at the same time.
    root_ = fs::temp_directory_path() /
            ("proctable-test-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The text may hold NUL bytes. A std::string is written by its length, so they reach the file,
  // as a command line needs.
  void put(const std::string& pid, const std::string& file, const std::string& text) {
    fs::create_directories(root_ / pid);
    std::ofstream(root_ / pid / file, std::ios::binary) << text;
  }
  // The Uid line stands between others, so the reader has to find it by its label. It must bring
  // its own line end, and an empty one leaves the line out altogether.
  void proc(const std::string& pid, const std::string& stat, const std::string& uidLine,
            const std::string& cmdline) {
    put(pid, "stat", stat);
    put(pid, "status", "Name:\tx\nUmask:\t0022\n" + uidLine + "Gid:\t0\t0\t0\t0\n");
    put(pid, "cmdline", cmdline);
  }

  fs::path root_;
};

TEST_F(ProcTableTest, ReadsAFakeTree) {
  proc("812", "812 (MAROVEK Core) S 700 812 812 0 -1", "Uid:\t501\t501\t501\t501\n",
       "/Apps/MAROVEK Core\0--log\0"s);
  // A name with spaces and parentheses; the parent comes after the last ')'.
  proc("44", "44 (odd ) (name) R 1 44 44 0", "Uid:\t0\t0\t0\t0\n", "/usr/bin/odd\0"s);
  // A kernel thread has no command line.
  proc("2", "2 (kthreadd) S 0 0 0 0", "Uid:\t0\t0\t0\t0\n", "");
  // Arguments without the final NUL, and an empty argument kept.
  proc("9000", "9000 (sh) S 812 1 1 0", "Uid:\t1000\t1000\t1000\t1000\n", "sh\0\0-c\0x"s);
  // Skipped: unparsable stat, missing status, no Uid line, names that are not pids.
  proc("51", "51 broken", "Uid:\t0\t0\t0\t0\n", "a\0"s);
  put("52", "stat", "52 (x) S 1 1 1 0");
  put("52", "cmdline", "x\0"s);
  proc("53", "53 (x) S 1 1 1 0", "", "x\0"s);
  proc("self", "1 (x) S 1 1 1 0", "Uid:\t0\t0\t0\t0\n", "x\0"s);
  proc("12a", "1 (x) S 1 1 1 0", "Uid:\t0\t0\t0\t0\n", "x\0"s);
  std::ofstream(root_ / "uptime") << "1.0 2.0\n";
  // The program file: a link, read as it points; a deleted file keeps its path.
  fs::create_symlink("/Apps/MAROVEK Core (deleted)", root_ / "812" / "exe");
  fs::create_symlink("/usr/bin/dash", root_ / "9000" / "exe");

  auto got = ProcTable::list(root_.string());
  // Nine folders were made and four describe a whole process. The assertion stops the test before
  // the positions below are used.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].pid, 2);
  EXPECT_EQ(got[0].ppid, 0);
  // With no arguments to show, the command falls back to the name from stat in square brackets.
  EXPECT_EQ(got[0].command, "[kthreadd]");
  EXPECT_TRUE(got[0].argv.empty());

  EXPECT_EQ(got[1].pid, 44);
  EXPECT_EQ(got[1].ppid, 1);
  EXPECT_EQ(got[1].command, "/usr/bin/odd");

  EXPECT_EQ(got[2].pid, 812);
  EXPECT_EQ(got[2].ppid, 700);
  EXPECT_EQ(got[2].uid, 501u);
  EXPECT_EQ(got[2].argv, (std::vector<std::string>{"/Apps/MAROVEK Core", "--log"}));
  EXPECT_EQ(got[2].command, "/Apps/MAROVEK Core --log");
  // Linux adds " (deleted)" to the link of a removed program, and the table cuts it off.
  EXPECT_EQ(got[2].exe, "/Apps/MAROVEK Core");
  EXPECT_EQ(got[1].exe, "") << "no link";

  EXPECT_EQ(got[3].pid, 9000);
  EXPECT_EQ(got[3].argv, (std::vector<std::string>{"sh", "", "-c", "x"}));
  // The arguments are joined by single spaces, so the empty one shows up as two spaces in a row.
  EXPECT_EQ(got[3].command, "sh  -c x");
  EXPECT_EQ(got[3].uid, 1000u);
  EXPECT_EQ(got[3].exe, "/usr/bin/dash");
}

TEST_F(ProcTableTest, NamesStartTimesAndTheLookupByName) {
  // Field 22 counts clock ticks since the boot of <root>/stat.
  const long hz = ::sysconf(_SC_CLK_TCK);
  std::ofstream(root_ / "stat") << "cpu 1 2 3\nbtime 1700000000\nprocesses 9\n";
  // Each line gives fields 1 to 6 before this tail. Eleven zeros fill 7 to 17, then 20, 0, 1 and 0
  // fill 18 to 21, so the ticks land in field 22.
  const std::string tail = " 0 0 0 0 0 0 0 0 0 0 0 20 0 1 0 " + std::to_string(5 * hz) + " 1 1";
  proc("30", "30 (Serato DJ Pro) S 1 30 30" + tail, "Uid:\t0\t0\t0\t0\n", "/a/Serato DJ Pro\0"s);
  put("30", "comm", "Serato DJ Pro\n");
  proc("7", "7 (Serato DJ Pro) S 1 7 7" + tail, "Uid:\t0\t0\t0\t0\n", "/b/Serato DJ Pro\0"s);
  put("7", "comm", "Serato DJ Pro\n");
  // The name appears here only as an argument, so a search through command lines would wrongly
  // find this process.
  proc("8", "8 (tail) S 1 8 8" + tail, "Uid:\t0\t0\t0\t0\n", "tail\0-f\0/a/Serato DJ Pro\0"s);
  put("8", "comm", "tail\n");
  put("9", "comm", "Serato DJ Pro\n");  // gone before its other files could be read

  EXPECT_EQ(ProcTable::bootMs(root_.string()), 1700000000000.0);
  auto found = ProcTable::byName("Serato DJ Pro", root_.string());
  ASSERT_EQ(found.size(), 2u);
  // Pid 7 comes before 30, so the order is by number; sorted as text, "30" would come first.
  EXPECT_EQ(found[0].pid, 7);
  EXPECT_EQ(found[1].pid, 30);
  EXPECT_EQ(found[1].name, "Serato DJ Pro");
  EXPECT_EQ(found[1].command, "/a/Serato DJ Pro");
  // Boot at 1700000000 seconds plus five seconds of ticks, in milliseconds.
  EXPECT_EQ(found[1].startMs, 1700000005000.0);
  EXPECT_TRUE(ProcTable::byName("Serato", root_.string()).empty());
  EXPECT_EQ(ProcTable::list(root_.string())[1].name, "tail");
}

TEST(ProcTableRealTest, ThisProcessByNameStartedRecently) {
  std::string comm;
  // The name is taken from the kernel, which keeps at most 15 characters of it. The extraction
  // stops at white space, so this needs a program name without blanks.
  std::ifstream("/proc/self/comm") >> comm;
  auto found = ProcTable::byName(comm);
  auto me =
      std::find_if(found.begin(), found.end(), [](const auto& e) { return e.pid == getpid(); });
  ASSERT_NE(me, found.end());
  const double now =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The boot time is in whole seconds, so the start may seem slightly ahead of now. The lower
  // bound needs this test to be reached within ten minutes of the program's start.
  EXPECT_LE(me->startMs, now + 1000);
  EXPECT_GE(me->startMs, now - 600000);
}

TEST_F(ProcTableTest, MissingRootGivesNothing) {
  EXPECT_TRUE(ProcTable::list((root_ / "absent").string()).empty());
}

TEST(ProcTableRealTest, FindsThisProcess) {
  auto all = ProcTable::list();
  auto me = std::find_if(all.begin(), all.end(), [](const auto& e) { return e.pid == getpid(); });
  ASSERT_NE(me, all.end());
  EXPECT_EQ(me->ppid, getppid());
  EXPECT_EQ(me->uid, getuid());
  ASSERT_FALSE(me->argv.empty());
  // Holds only while the test program's file name contains this text.
  EXPECT_NE(me->argv[0].find("platform_tests"), std::string::npos);
  EXPECT_EQ(me->exe, std::filesystem::canonical("/proc/self/exe").string());
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(),
                             [](const auto& a, const auto& b) { return a.pid < b.pid; }));
}

}  // namespace
}  // namespace marovek
