/*
 * Checks running a tool to its end with its output collected, and waiting for a child with a time
 * limit. The runTool tests write small shell scripts into a folder of their own and compare status
 * and output. The wait test starts children through Spawn and collects them itself.
 */
#include "platform/Process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/Spawn.h"

namespace marovek {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("process-test-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The stream is closed at the end of its statement, before the script is run: Linux refuses to
  // execute a file that is still open for writing.
  std::string script(const std::string& name, const std::string& body) {
    auto path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  fs::path dir_;
};

TEST_F(ProcessTest, RunToolGivesExitStatusAndStandardOutput) {
  struct Case {
    const char* body;
    std::vector<std::string> args;
    Process::ToolResult want;
  };
  // cat ends at once only if standard input is empty; otherwise the call would hang. The printf
  // case puts a bar after each argument, so "a b||c|" proves that the blank did not split one and
  // the empty one was kept. Death by a signal gives 128 plus its number, as a shell reports it.
  const Case cases[] = {
      {"echo hi\nexit 3", {}, {3, "hi\n"}},
      // Standard error is discarded; standard input is empty.
      {"echo out; echo err >&2; cat; exit 0", {}, {0, "out\n"}},
      {"printf '%s|' \"$@\"", {"a b", "", "c"}, {0, "a b||c|"}},
      {"echo partial; kill -9 $$", {}, {128 + 9, "partial\n"}},
      {"exit 0", {}, {0, ""}},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(Process::runTool(script("t" + std::to_string(i++), c.body), c.args), c.want);
  }
}

TEST_F(ProcessTest, RunToolThatCannotStartGivesMinusOneAndNothing) {
  auto plain = dir_ / "plain";
  std::ofstream(plain) << "echo never\n";
  fs::permissions(plain, fs::perms::owner_read);
  // -1 cannot be mistaken for a tool's own result, as exit codes start at 0 and signals give 128
  // and up.
  const Process::ToolResult none{-1, ""};
  EXPECT_EQ(Process::runTool("/no/such/tool", {}), none);
  EXPECT_EQ(Process::runTool(plain, {}), none);
  EXPECT_EQ(Process::runTool(dir_, {}), none);
}

TEST_F(ProcessTest, RunToolReadsLargeOutputWhole) {
  // Far beyond a pipe's buffer: the tool would hang if we waited before reading.
  auto r = Process::runTool(script("big", "head -c 3000000 /dev/zero | tr '\\0' x"), {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.size(), 3000000u);
  // The size alone would not show damaged or misplaced bytes, so the content is checked as well.
  EXPECT_EQ(r.out.find_first_not_of('x'), std::string::npos);
}

TEST_F(ProcessTest, RunToolReplacesInvalidUtf8) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* printf;  // octal escapes for printf
    std::string want;
  };
  // The number of marks follows how far a sequence was valid. E3 81 is a good beginning cut short,
  // so it gives one mark. C0 can never begin a character and the 80 after it stands alone, which
  // gives two. A0 may not follow ED, so each of those three bytes is replaced by itself.
  const Case cases[] = {
      {"a\\303\\251b",
       "a\xC3\xA9"
       "b"},                                                // valid two-byte é stays
      {"\\360\\237\\216\\265", "\xF0\x9F\x8E\xB5"},         // valid four-byte stays
      {"a\\377b", "a" + fffd + "b"},                        // byte never valid
      {"\\303", fffd},                                      // truncated at the end
      {"\\343\\201a", fffd + "a"},                          // truncated three-byte: one mark
      {"\\300\\200", fffd + fffd},                          // overlong two-byte
      {"\\355\\240\\200", fffd + fffd + fffd},              // surrogate half
      {"\\364\\220\\200\\200", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\\200x", fffd + "x"},                               // stray continuation
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printf);
    auto r = Process::runTool(
        script("u" + std::to_string(i++), std::string("printf '") + c.printf + "'"), {});
    EXPECT_EQ(r.out, c.want);
  }
}

TEST_F(ProcessTest, WaitWithTimeOut) {
  pid_t pid = Spawn::start("/bin/sleep", {"5"});
  ASSERT_GT(pid, 0);
  auto start = std::chrono::steady_clock::now();
  // Running out of time must leave the child alive and uncollected, or the second wait on the same
  // pid would have nothing to report.
  EXPECT_FALSE(Process::wait(pid, 100ms).has_value());
  // Only the lower bound is checked, since a busy machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  ::kill(pid, SIGTERM);
  auto st = Process::wait(pid, 5s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->signal, SIGTERM);
  // A child ended by a signal does not count as exited, so callers have to ask this before they
  // trust the code.
  EXPECT_FALSE(st->exited());
  // Reaped already, and a pid that is no child: nothing to wait for.
  EXPECT_FALSE(Process::wait(pid).has_value());
  EXPECT_FALSE(Process::wait(1, 10ms).has_value());

  pid = Spawn::start("/bin/sh", {"-c", "exit 4"});
  st = Process::wait(pid, 5s);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->exited());
  EXPECT_EQ(st->code, 4);
}

}  // namespace
}  // namespace marovek
