// scripts/run as a user runs it, as a normal user (nobody): the user's own JACK server
// ("default"), else their PipeWire, and X display are used and left running; where none runs,
// its own stand-ins are started, used and stopped; a service that cannot start stops the run.
// The user runs copies of the scripts and programs, in a folder of its own: the checkout may be
// in one only root can enter.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tests/tools/core/program/CoreRun.h"

namespace marovek::test {
namespace {

using namespace std::chrono_literals;

const std::string SCRIPTS = MAROVEK_SOURCE_DIR "/scripts";
const std::string BIN = MAROVEK_BINARY_DIR "/bin";
// The core and the programs it starts from its own folder; not the app, so that the core is the
// main program here (the app would start it too, with its output in the app's log).
const char* const PROGRAMS[] = {"MAROVEK Core", "MAROVEK Bridge", "MAROVEK Link",
                                "MAROVEK Library"};
const std::vector<std::string> AS_USER = {"--reuid=65534", "--regid=65534", "--clear-groups"};

// A tool run as the normal user, with extra environment.
Process::ToolResult asUser(const std::vector<std::string>& env,
                           const std::vector<std::string>& cmd) {
  std::vector<std::string> args = AS_USER;
  args.push_back("/usr/bin/env");
  args.insert(args.end(), env.begin(), env.end());
  args.insert(args.end(), cmd.begin(), cmd.end());
  return Process::runTool("/usr/bin/setpriv", args);
}

// The ports on the JACK server "default", as the user sees them; empty when none answers.
std::string jackPorts() {
  auto r = asUser({"JACK_DEFAULT_SERVER=default", "JACK_NO_START_SERVER=1"},
                  {"timeout", "5", "jack_lsp"});
  return r.status == 0 ? r.out : std::string();
}

bool displayAnswers(const std::string& display) {
  return asUser({"DISPLAY=" + display}, {"xdpyinfo"}).status == 0;
}

template <class F>
bool eventually(F&& ok, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return ok();
}

// scripts/run as the user, in a session of its own so that SIGINT to its group is Ctrl-C.
// `unset` names variables the user does not have; `path` replaces PATH when given.
struct UserRun {
  CoreRun run;

  void start(const std::vector<std::string>& unset, const CoreRun::Env& env = {}) {
    namespace fs = std::filesystem;
    ::chown(run.dir.path.c_str(), 65534, 65534);
    const std::string root = run.dir.path + "/marovek", bin = run.dir.path + "/bin";
    fs::create_directories(root);
    fs::copy(SCRIPTS, root + "/scripts", fs::copy_options::recursive);
    fs::create_directories(bin);
    // Hard links where the build is on the same file system: a sanitized core is big. Not
    // symbolic ones: the core finds the programs it starts beside its resolved path.
    for (const char* name : PROGRAMS) {
      const std::string from = BIN + "/" + name, to = bin + "/" + name;
      std::error_code ec;
      if (!fs::exists(from, ec)) continue;
      fs::create_hard_link(from, to, ec);
      if (ec) fs::copy_file(from, to);
    }
    for (const std::string& dir : {root, root + "/scripts", bin}) ::chmod(dir.c_str(), 0755);
    std::vector<std::string> args;
    for (const auto& v : unset) args.insert(args.end(), {"-u", v});
    args.push_back("/usr/bin/setpriv");
    args.insert(args.end(), AS_USER.begin(), AS_USER.end());
    args.insert(args.end(), {"/usr/bin/setsid", root + "/scripts/run", "--log"});
    CoreRun::Env all = {{"MAROVEK_BIN", bin}};
    all.insert(all.end(), env.begin(), env.end());
    run.startVia("/usr/bin/env", args, all);
  }
  void ctrlC() const { ::kill(-run.pid, SIGINT); }
  // What the run said: its own output, and the core's lines, which go to the helper's log file
  // when the menu-bar app runs the core.
  std::string said() const {
    return run.output() + slurp(run.dir.path + "/Library/Logs/tarnwick-helper.log");
  }
  bool waitFor(const std::string& text, std::chrono::milliseconds limit) const {
    return eventually([&] { return said().find(text) != std::string::npos; }, limit);
  }
};

// Ends a process of ours: TERM, then KILL after 5 s.
void end(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (!Process::wait(pid, 5s)) {
    ::kill(pid, SIGKILL);
    Process::wait(pid);
  }
}

// A JACK server named "default" of the user's, started before scripts/run.
struct UserJack {
  pid_t pid = -1;
  TempDir dir;
  UserJack() {
    Spawn::Options o;
    o.open(0, "/dev/null", O_RDONLY)
        .open(1, dir.path + "/jack.log", O_WRONLY | O_CREAT, 0644)
        .open(2, dir.path + "/jack.log", O_WRONLY | O_CREAT, 0644)
        .setEnv("JACK_NO_AUDIO_RESERVATION", "1");
    std::vector<std::string> args = AS_USER;
    args.insert(args.end(), {"jackd", "--no-realtime", "-n", "default", "-d", "dummy", "-r",
                             "48000", "-p", "1024"});
    pid = Spawn::start("/usr/bin/setpriv", args, o);
  }
  ~UserJack() { end(pid); }
};

// The user's desktop PipeWire, as their session starts it: the system's configuration, the
// socket in the user's runtime folder (XDG_RUNTIME_DIR, mode 0700, theirs), no session manager
// needed for JACK programs.
struct UserPipeWire {
  pid_t pid = -1;
  TempDir dir;
  std::string runtime = dir.path + "/run";
  UserPipeWire() {
    ::chown(dir.path.c_str(), 65534, 65534);
    ::chmod(dir.path.c_str(), 0755);
    ::mkdir(runtime.c_str(), 0700);
    ::chown(runtime.c_str(), 65534, 65534);
    Spawn::Options o;
    o.open(0, "/dev/null", O_RDONLY)
        .open(1, dir.path + "/pipewire.log", O_WRONLY | O_CREAT, 0644)
        .open(2, dir.path + "/pipewire.log", O_WRONLY | O_CREAT, 0644);
    std::vector<std::string> args = AS_USER;
    args.insert(args.end(), {"/usr/bin/env", "-u", "DISPLAY", "-u", "PIPEWIRE_CONFIG_DIR",
                             "-u", "PIPEWIRE_RUNTIME_DIR", "-u", "PIPEWIRE_REMOTE",
                             "XDG_RUNTIME_DIR=" + runtime, "pipewire"});
    pid = Spawn::start("/usr/bin/setpriv", args, o);
  }
  ~UserPipeWire() { end(pid); }
  // The ports on it, as a JACK program of the user's sees them through PipeWire's JACK library
  // (pw-jack); empty when it does not answer.
  std::optional<std::string> ports() const {
    auto r = asUser({"XDG_RUNTIME_DIR=" + runtime, "LD_LIBRARY_PATH=/usr/${LIB}/pipewire-0.3/jack"},
                    {"timeout", "5", "jack_lsp"});
    if (r.status != 0) return std::nullopt;
    return r.out;
  }
  std::string said() const { return slurp(dir.path + "/pipewire.log"); }
};

// A phone on the USB cable, as the user's JACK server sees it: a plain JACK MIDI program whose
// input port is named after the phone. The core's MIDI ports are hidden until it talks to a
// device, so the phone is what makes the core show up on the server.
struct UserPhone {
  pid_t pid = -1;
  UserPhone() {
    Spawn::Options o;
    o.open(0, "/dev/null", O_RDONLY).open(1, "/dev/null", O_WRONLY).open(2, "/dev/null", O_WRONLY);
    std::vector<std::string> args = AS_USER;
    args.insert(args.end(), {"/usr/bin/env", "JACK_DEFAULT_SERVER=default",
                             "JACK_NO_START_SERVER=1", "jack_midi_dump", "iPhone"});
    pid = Spawn::start("/usr/bin/setpriv", args, o);
  }
  ~UserPhone() { end(pid); }
};

// Processes whose parent is `parent` and whose name is `comm`.
std::vector<pid_t> children(pid_t parent, const std::string& comm) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::string stat = slurp(e.path().string() + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::string name = stat.substr(stat.find('(') + 1, close - stat.find('(') - 1);
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && name == comm) out.push_back(std::stoi(e.path().filename().string()));
  }
  return out;
}
int childrenNamed(pid_t parent, const std::string& comm) {
  return static_cast<int>(children(parent, comm).size());
}
// `pid` is gone, or is no longer the program `comm` (a reused pid).
bool gone(pid_t pid, const std::string& comm) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  return stat.find("(" + comm + ")") == std::string::npos;
}

TEST(Run, UsesTheUsersJackServerAndDisplayAndLeavesThemRunning) {
  const char* display = std::getenv("DISPLAY");
  ASSERT_TRUE(display && displayAnswers(display)) << "the test's display";
  UserJack jack;
  ASSERT_TRUE(eventually([] { return !jackPorts().empty(); }, 10s))
      << slurp(jack.dir.path + "/jack.log");

  UserRun user;
  user.start({"JACK_DEFAULT_SERVER"});
  ASSERT_TRUE(user.waitFor("жду Serato", 30s)) << user.said();
  {
    UserPhone phone;
    EXPECT_TRUE(user.waitFor("телефон подключён (порт «iPhone»)", 15s)) << user.said();
    EXPECT_TRUE(
        eventually([] { return jackPorts().find("MAROVEK Core:") != std::string::npos; }, 10s))
        << jackPorts();
  }
  // No stand-in: no line about one, and no server or display of its own.
  EXPECT_EQ(user.run.output().find("started a"), std::string::npos) << user.run.output();
  EXPECT_EQ(childrenNamed(user.run.pid, "jackd"), 0);
  EXPECT_EQ(childrenNamed(user.run.pid, "Xvfb"), 0);

  user.ctrlC();
  auto st = user.run.wait(15s);
  ASSERT_TRUE(st) << user.run.output();
  EXPECT_EQ(::kill(jack.pid, 0), 0) << "the user's JACK server was stopped";
  EXPECT_NE(jackPorts(), "");
  EXPECT_EQ(jackPorts().find("MAROVEK Core:"), std::string::npos) << "the core is gone";
  EXPECT_TRUE(displayAnswers(display));
}

// Processes of the normal user named `comm`, wherever they are in the process tree.
int usersNamed(const std::string& comm) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    struct stat st {};
    if (::stat(e.path().c_str(), &st) != 0 || st.st_uid != 65534) continue;
    if (slurp(e.path().string() + "/comm") == comm + "\n") ++n;
  }
  return n;
}

// A desktop whose sound server is PipeWire and where no JACK server runs: the programs join
// that PipeWire through its JACK library, so Serato, on the same PipeWire, sees the Bridge's
// source; no stand-in server is started, and the user's PipeWire is left running.
TEST(Run, JoinsTheUsersPipeWireWhereNoJackServerRuns) {
  ASSERT_EQ(jackPorts(), "") << "a JACK server named default runs already";
  UserPipeWire pipewire;
  ASSERT_TRUE(eventually([&] { return pipewire.ports().has_value(); }, 10s)) << pipewire.said();

  UserRun user;
  // The sanitized programs on PipeWire's JACK library: its own leaks are not theirs. The user
  // reads the list from the run's folder (the checkout may be closed to them).
  const std::string supp = user.run.dir.path + "/pipewire-lsan.supp";
  std::filesystem::copy_file(MAROVEK_SOURCE_DIR "/tests/pipewire-lsan.supp", supp);
  ::chmod(supp.c_str(), 0644);
  const char* lsan = std::getenv("LSAN_OPTIONS");
  user.start({"JACK_DEFAULT_SERVER", "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR"},
             {{"XDG_RUNTIME_DIR", pipewire.runtime},
              {"LSAN_OPTIONS", std::string(lsan && *lsan ? lsan + std::string(":") : "") +
                                   "suppressions=" + supp}});
  ASSERT_TRUE(user.waitFor("жду Serato", 30s)) << user.said();
  const std::string out = user.run.output();
  EXPECT_NE(out.find("run: no JACK server running: the programs run on PipeWire (" +
                     pipewire.runtime + "/pipewire-0) through its JACK library\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(eventually(
      [&] {
        return pipewire.ports().value_or("").find("MAROVEK Bridge:MAROVEK WiFi\n") !=
               std::string::npos;
      },
      20s))
      << pipewire.ports().value_or("(no answer)") << user.said();
  // No stand-in: no line about one, and no JACK server of the user's.
  EXPECT_EQ(out.find("started a"), std::string::npos) << out;
  EXPECT_EQ(usersNamed("jackd"), 0);
  EXPECT_EQ(jackPorts(), "") << "a JACK server named default runs";

  user.ctrlC();
  auto st = user.run.wait(15s);
  ASSERT_TRUE(st) << user.run.output();
  EXPECT_EQ(::kill(pipewire.pid, 0), 0) << "the user's PipeWire was stopped";
  const auto after = pipewire.ports();
  ASSERT_TRUE(after) << "the user's PipeWire no longer answers";
  EXPECT_EQ(after->find("MAROVEK Bridge:"), std::string::npos) << "the Bridge is gone";
}

TEST(Run, StartsUsesAndStopsItsOwnStandInsWhereNoneRuns) {
  ASSERT_EQ(jackPorts(), "") << "a JACK server named default runs already";
  UserRun user;
  user.start({"JACK_DEFAULT_SERVER", "DISPLAY"});
  ASSERT_TRUE(user.waitFor("жду Serato", 30s)) << user.said();
  const std::string out = user.run.output();
  EXPECT_NE(
      out.find("run: no JACK server running: started a dummy one (\"default\") for this run\n"),
      std::string::npos)
      << out;
  static const std::regex line(
      R"(run: no X display: started a headless one \((:\d+)\) for this run\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, line)) << out;
  const std::string display = m[1];
  EXPECT_TRUE(displayAnswers(display));
  {
    UserPhone phone;
    EXPECT_TRUE(user.waitFor("телефон подключён (порт «iPhone»)", 15s)) << user.said();
    EXPECT_TRUE(
        eventually([] { return jackPorts().find("MAROVEK Core:") != std::string::npos; }, 10s))
        << jackPorts();
  }
  const std::vector<pid_t> jackd = children(user.run.pid, "jackd");
  const std::vector<pid_t> xvfb = children(user.run.pid, "Xvfb");
  EXPECT_EQ(jackd.size(), 1u);
  ASSERT_EQ(xvfb.size(), 1u);

  user.ctrlC();
  auto st = user.run.wait(20s);
  ASSERT_TRUE(st) << user.run.output();
  EXPECT_EQ(jackPorts(), "") << "its JACK server still runs";
  for (pid_t p : jackd) EXPECT_TRUE(gone(p, "jackd")) << "its JACK server still runs";
  // Its display, by process: the display number is free again once it has gone, and a test
  // running beside this one may already have started a display of its own under it.
  EXPECT_TRUE(gone(xvfb[0], "Xvfb")) << "its display still runs";
}

TEST(Run, AServiceThatCannotStartStopsTheRun) {
  // jackd missing from PATH, and no JACK server running.
  TempDir tools;
  const std::string dir = tools.path + "/bin";
  std::filesystem::create_directories(dir);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/usr/bin", ec))
    if (e.path().filename() != "jackd")
      std::filesystem::create_symlink(e.path(), dir + "/" + e.path().filename().string(), ec);
  ::chmod(tools.path.c_str(), 0755);

  UserRun user;
  user.start({"JACK_DEFAULT_SERVER"}, {{"PATH", dir + ":/usr/sbin"}});
  auto st = user.run.wait(30s);
  ASSERT_TRUE(st) << user.run.output();
  EXPECT_NE(st->value(), 0);
  const std::string out = user.run.output();
  EXPECT_NE(out.find("run: no JACK server running and jackd is not installed"), std::string::npos)
      << out;
  EXPECT_EQ(user.said().find("жду Serato"), std::string::npos) << "the core started anyway";
}

}  // namespace
}  // namespace marovek::test
