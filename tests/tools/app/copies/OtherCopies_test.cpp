#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/Spawn.h"
#include "tools/app/Updates.h"

namespace marovek::app {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// Every copy of the app of this user would be ended: only inside the isolation script's own
// process table.
bool ownTable() {
  std::ifstream in("/proc/1/cmdline");
  std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return cmd.find("isolate.sh") != std::string::npos;
}

bool alive(pid_t pid) {
  int status;
  if (::waitpid(pid, &status, WNOHANG) == pid) return false;  // reaped: it ended
  return ::kill(pid, 0) == 0;
}

// Starts `program` with args through a shell that may ignore SIGTERM first (an ignored signal
// stays ignored across exec).
pid_t start(const std::string& program, const std::vector<std::string>& args, bool deaf) {
  std::string script = std::string(deaf ? "trap '' TERM; " : "") + "exec \"$0\" \"$@\"";
  std::vector<std::string> argv{"-c", script, program};
  argv.insert(argv.end(), args.begin(), args.end());
  return Spawn::start("/bin/sh", argv);
}

// A copy that ignores SIGTERM is killed after 3 s, and its core and watcher go with it, even
// when they ignore SIGTERM too; a program that merely names the watcher's path in its
// arguments, and a program of another bundle, are left alone.
TEST(OtherCopies, QuitForcedAfterThreeSecondsWithTheirChildren) {
  ASSERT_TRUE(ownTable()) << "needs a process table of its own (tests/isolate.sh pid)";
  char t[] = "/tmp/other-copies-XXXXXX";
  std::string root = ::mkdtemp(t);
  std::string bundle = root + "/Downloads/old (1)+copy", other = root + "/elsewhere";
  fs::create_directories(bundle);
  fs::create_directories(other);
  for (const char* name : {"MAROVEK Helper", "MAROVEK Core", "MAROVEK Library"})
    fs::copy_file("/bin/sleep", bundle + "/" + name);
  fs::copy_file("/bin/sleep", other + "/MAROVEK Core");

  pid_t helper = start(bundle + "/MAROVEK Helper", {"1000"}, true);
  pid_t core = start(bundle + "/MAROVEK Core", {"1000"}, true);
  pid_t watcher = start(bundle + "/MAROVEK Library", {"1000"}, false);
  // A shell (which stays, as "sleep; :" is not its last word) whose argv names the watcher.
  pid_t bystander = Spawn::start("/bin/sh", {"-c", "sleep 1000; :", bundle + "/MAROVEK Library"});
  pid_t stranger = start(other + "/MAROVEK Core", {"1000"}, false);
  std::this_thread::sleep_for(300ms);  // the shells have become their programs
  for (pid_t p : {helper, core, watcher, bystander, stranger}) ASSERT_TRUE(alive(p));

  int spins = 0;
  auto began = steady_clock::now();
  Updates::quitOtherCopies([&](int ms) {
    ++spins;
    std::this_thread::sleep_for(milliseconds(ms));
  });
  auto took = steady_clock::now() - began;
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 8s);
  EXPECT_GE(spins, 25);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(alive(helper));
  EXPECT_FALSE(alive(core));
  EXPECT_FALSE(alive(watcher));
  EXPECT_TRUE(alive(bystander));
  EXPECT_TRUE(alive(stranger));
  for (pid_t p : {bystander, stranger}) {
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
  fs::remove_all(root);
}

// A copy that quits on SIGTERM is not waited for any longer than it takes.
TEST(OtherCopies, PoliteCopyEndsAtOnce) {
  ASSERT_TRUE(ownTable()) << "needs a process table of its own (tests/isolate.sh pid)";
  char t[] = "/tmp/other-copies-XXXXXX";
  std::string root = ::mkdtemp(t);
  fs::copy_file("/bin/sleep", root + "/MAROVEK Helper");
  pid_t helper = start(root + "/MAROVEK Helper", {"1000"}, false);
  std::this_thread::sleep_for(300ms);
  auto began = steady_clock::now();
  Updates::quitOtherCopies([](int ms) { std::this_thread::sleep_for(milliseconds(ms)); });
  EXPECT_LT(steady_clock::now() - began, 2s);
  EXPECT_FALSE(alive(helper));
  fs::remove_all(root);
}

}  // namespace
}  // namespace marovek::app
