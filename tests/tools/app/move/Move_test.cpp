#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Spawn.h"
#include "tools/app/Files.h"

namespace marovek {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string BIN = MAROVEK_BINARY_DIR "/bin";
// The helper built for this test: its alerts answer themselves.
const std::string HELPER = ANSWERING_HELPER;

std::string slurp(const std::string& path) { return app::readWhole(path); }

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// The process running `exe` (resolved), 0 when none.
pid_t running(const std::string& exe) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(e.path() / "exe", ec) == exe &&
        slurp(e.path().string() + "/stat").find(") Z") == std::string::npos)
      return std::stoi(name);
  }
  return 0;
}

std::string plist(const std::string& build) {
  std::string text = slurp(BIN + "/Info.plist");
  const std::string key = "<key>CFBundleVersion</key>";
  size_t at = text.find("<string>", text.find(key)) + 8;
  return text.replace(at, text.find("</string>", at) - at, build);
}

void write(const std::string& path, const std::string& text, bool executable = false) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  if (executable) fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
}

// A helper copy (build 9) in Downloads of a home of its own, an older install (build 4) in
// $HOME/Applications. Each copy's core is a stand-in that notes which helper started it.
class MoveE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The relaunched copy outlives its starter: it comes back to this process, which reaps it.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    char t[] = "/tmp/marovek-move-XXXXXX";
    root = ::mkdtemp(t);
    home = root + "/home";
    downloaded = home + "/Downloads/MAROVEK Helper";
    installed = home + "/Applications/MAROVEK Helper";
    fs::create_directories(downloaded + "/resources");
    fs::copy_file(HELPER, downloaded + "/MAROVEK Helper");
    write(downloaded + "/Info.plist", plist("9"));
    write(downloaded + "/MAROVEK Core",
          "#!/bin/sh\necho \"$PPID $$\" >> '" + root + "/cores'\nexec sleep 600\n", true);
    write(installed + "/MAROVEK Helper", "#!/bin/sh\nexit 0\n", true);
    write(installed + "/Info.plist", plist("4"));
    write(installed + "/only-in-the-old-copy", "old");
    write(home + "/Library/Preferences/com.marovek.helper.plist",
          R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
          R"(<key>setupDone</key><true/></dict></plist>)");
  }
  void TearDown() override {
    for (pid_t& pid : {std::ref(first), std::ref(second)}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      if (!waitFor([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, 10s)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    for (pid_t core : cores()) ::kill(core, SIGKILL);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  pid_t start(const std::string& exe) {
    Spawn::Options o;
    o.open(0, "/dev/null", O_RDONLY)
        .open(1, root + "/err", O_WRONLY | O_CREAT | O_APPEND, 0644)
        .open(2, root + "/err", O_WRONLY | O_CREAT | O_APPEND, 0644);
    o.setEnv("HOME", home).setEnv("XDG_CONFIG_HOME", home + "/.config")
        .setEnv("XDG_DATA_HOME", home + "/.local/share").setEnv("QT_QPA_PLATFORM", "offscreen")
        .setEnv("MAROVEK_NO_ADVERTISE", "1").setEnv("MAROVEK_TEST_ALERT_ANSWER", "0");
    return Spawn::start(exe, {}, o);
  }
  // The helpers whose cores started, and those cores, as the stand-ins noted them.
  std::vector<pid_t> coreParents() { return noted(0); }
  std::vector<pid_t> cores() { return noted(1); }
  std::vector<pid_t> noted(int column) {
    std::vector<pid_t> out;
    std::istringstream in(slurp(root + "/cores"));
    for (pid_t p[2]; in >> p[0] >> p[1];) out.push_back(p[column]);
    return out;
  }

  std::string root, home, downloaded, installed;
  pid_t first = 0, second = 0;
};

// The copy started from Downloads is offered the move, accepts it, installs itself over the
// older copy and quits without starting a core; the copy it relaunches from $HOME/Applications
// runs its core and, 5 s later, trashes the Downloads copy with a line in the helper log.
TEST_F(MoveE2E, DownloadedCopyMovesRelaunchesAndTheNewCopyTrashesTheOld) {
  first = start(downloaded + "/MAROVEK Helper");
  ASSERT_GT(first, 0);
  int status = -1;
  ASSERT_TRUE(waitFor([&] { return ::waitpid(first, &status, WNOHANG) == first; }, 30s))
      << "the accepting copy did not quit\n" << slurp(root + "/err");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  pid_t accepted = first;
  first = 0;
  EXPECT_NE(slurp(root + "/err").find("alert: Move MAROVEK Helper to Applications? -> 0"),
            std::string::npos)
      << slurp(root + "/err");

  // The older install is replaced whole; no temporary copy is left beside it.
  EXPECT_EQ(slurp(installed + "/Info.plist"), plist("9"));
  EXPECT_FALSE(fs::exists(installed + "/only-in-the-old-copy"));
  EXPECT_EQ(slurp(installed + "/MAROVEK Helper"), slurp(HELPER));
  for (const auto& e : fs::directory_iterator(home + "/Applications"))
    EXPECT_EQ(e.path().filename(), "MAROVEK Helper");

  const std::string newExe = fs::canonical(installed + "/MAROVEK Helper");
  ASSERT_TRUE(waitFor([&] { return (second = running(newExe)) > 0; }, 20s))
      << "no copy runs from $HOME/Applications\n" << slurp(root + "/err");
  EXPECT_TRUE(waitFor([&] { return !coreParents().empty(); }, 20s)) << "the new copy has no core";
  EXPECT_EQ(coreParents(), std::vector<pid_t>{second}) << "the accepting copy started a core";

  const std::string line =
      "старая копия помощника (сборка 9) — в Корзину: " + home + "/Downloads/MAROVEK Helper";
  const std::string log = home + "/Library/Logs/tarnwick-helper.log";
  EXPECT_TRUE(waitFor([&] { return slurp(log).find(line) != std::string::npos; }, 20s))
      << "no trash line in the helper log:\n" << slurp(log);
  EXPECT_FALSE(fs::exists(downloaded));
  EXPECT_TRUE(fs::exists(home + "/.local/share/Trash/files/MAROVEK Helper/Info.plist"));
  EXPECT_TRUE(fs::exists(home + "/.local/share/Trash/info/MAROVEK Helper.trashinfo"));
  EXPECT_NE(accepted, second);
}

}  // namespace
}  // namespace marovek
