// The keystroke service posting into the Serato simulator's window through XTest: what the
// window receives for each command, a window that keeps the focus, and the service run alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/NetAddress.h"
#include "platform/Queue.h"
#include "platform/Socket.h"
#include "platform/Spawn.h"
#include "tests/peers/serato_sim/SeratoSim.h"
#include "tools/app/Keys.h"

namespace marovek::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::SeratoSim;

// The result of sendTo is not looked at, so a datagram that gets lost shows only as keys or notes
// that never come.
void send(std::string_view datagram) {
  int fd = Socket::udp(AF_INET);
  Socket::sendTo(fd, datagram, *NetAddress::parse("127.0.0.1", 47402));
  ::close(fd);
}

// Cuts each line after its first "M ", so "3:04:05 PM клавиши: x" becomes "клавиши: x"; a line
// without it is kept whole. A log that does not exist yet gives an empty list, which lets callers
// poll the size.
std::vector<std::string> lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream f(path);
  for (std::string line; std::getline(f, line);) {
    // Without the time stamp ("3:04:05 PM ").
    size_t at = line.find("M ");
    out.push_back(at == std::string::npos ? line : line.substr(at + 2));
  }
  return out;
}

// Gives each test a fresh home with a simulator installed and running in it. The service is not
// started here, because one test sets the environment first and another needs the port for itself.
class KeysE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr);
    char tmpl[] = "/tmp/keys_e2e_XXXXXX";
    home = ::mkdtemp(tmpl);
    log = home + "/helper.log";
    exe = SeratoSim::install(home);
    ASSERT_FALSE(exe.empty());
    ASSERT_TRUE(sim.start(exe, home));
  }
  void TearDown() override {
    keys.reset();
    sim.quit();
    ::unsetenv("MAROVEK_KEYS_OFF");
    fs::remove_all(home);
  }

  Keys& startKeys() {
    keys = std::make_unique<Keys>(Keys::Config{log, home, 47402, {}, {}, {}});
    keys->start();
    return *keys;
  }

  // Key presses (modifier keys themselves left out) the windows report for one datagram: a
  // "right" follows it, and what came before that is the datagram's.
  std::vector<JS> pressesOf(std::string_view datagram) {
    send(datagram);
    send("right");
    std::vector<JS> out;
    for (;;) {
      // The 10 s limit is for one key, not for the whole datagram, so 300 presses may take longer
      // together. On a timeout the keys so far are returned with the failure recorded.
      auto e = sim.waitFor("key", 10s);
      if (!e) {
        ADD_FAILURE() << "no key after " << datagram;
        return out;
      }
      std::string name = *(*e)["name"]->string();
      if (name == "Right") return out;
      if (name != "Control_L" && name != "Shift_L") out.push_back(*e);
    }
  }

  // Writes "thief:" for a window other than Serato's, "^" for Control, then the text, or the key
  // name when there is no text; Shift is not shown. A typed space sits between two separators, so
  // "find  abc", whose second space belongs to the text, gives three spaces between ^a and a.
  static std::string summary(const std::vector<JS>& presses) {
    std::string s;
    for (const JS& e : presses) {
      if (!s.empty()) s += ' ';
      if (*e["window"]->string() != "serato") s += "thief:";
      for (const JS& m : *e["modifiers"]->array())
        if (*m.string() == "control") s += "^";
      const std::string& text = *e["text"]->string();
      s += text.empty() ? *e["name"]->string() : text;
    }
    return s;
  }

  std::string home, log, exe;
  SeratoSim sim;
  std::unique_ptr<Keys> keys;
};

TEST_F(KeysE2E, CommandsReachTheWindow) {
  startKeys();
  ASSERT_TRUE(keys->listening());
  struct Case {
    std::string datagram, keys;
  };
  std::string downs;
  for (int i = 0; i < 300; ++i) downs += i ? " Down" : "Down";
  // Counts are held between 1 and 300: 0 and -4 press once, 500 presses 300 times. A missing or
  // malformed count, a wrong case or an empty search must press nothing, which shows as a Right
  // with nothing before it.
  const Case cases[] = {
      {"down 0", "Down"},
      {"down -4", "Down"},
      {"down 500", downs},
      {"down", ""},
      {"down 1.5", ""},
      {"down 3 x", ""},
      {"Down 3", ""},
      {"down   3", "Down Down Down"},
      {"up 2", "Up Up"},
      {" tab\n", "Tab"},
      {"left", "Left"},
      {"find  abc", "^f ^a   a b c"},
      {"find", ""},
      {"find Щука Ёж 🎧!", "^f ^a Щ у к а   Ё ж   🎧 !"},
      {"endfind", "^f Escape"},
  };
  for (const Case& c : cases) EXPECT_EQ(summary(pressesOf(c.datagram)), c.keys) << c.datagram;
  // Letters typed with Shift where the keyboard has them on the shifted level.
  auto upper = pressesOf("find aB");
  ASSERT_EQ(upper.size(), 4u);
  EXPECT_EQ(upper[3]["modifiers"]->text(), "[\"shift\"]");
}

TEST_F(KeysE2E, KeysOffLeavesOnlyTheSearch) {
  ::setenv("MAROVEK_KEYS_OFF", "", 1);
  startKeys();
  send("tab");
  send("down 3");
  send("find x");
  std::vector<JS> got;
  // The typed x marks the end here, since pressesOf() would wait for a Right. A Tab or Down let
  // through would land in got and spoil the summary.
  while (got.empty() || *got.back()["text"]->string() != "x") {
    auto e = sim.waitFor("key", 10s);
    ASSERT_TRUE(e);
    if (*(*e)["name"]->string() != "Control_L") got.push_back(*e);
  }
  EXPECT_EQ(summary(got), "^f ^a x");
  ::unsetenv("MAROVEK_KEYS_OFF");
  // The same running service presses Tab again, so the variable has to be read per command and not
  // once at the start.
  EXPECT_EQ(summary(pressesOf("tab")), "Tab");
}

TEST_F(KeysE2E, SeratoBehindIsRaisedFirst) {
  startKeys();
  sim.send("thief once");
  ASSERT_TRUE(sim.waitFor("thief"));
  EXPECT_EQ(summary(pressesOf("tab")), "Tab");
}

TEST_F(KeysE2E, AWindowThatTakesTheFocusBackGetsNoKeys) {
  startKeys();
  sim.send("thief on");
  ASSERT_TRUE(sim.waitFor("thief"));
  send("tab");
  send("find abc");
  // Both commands give up after their 50 checks (about 1 s each, side by side).
  ASSERT_TRUE(Queue::runMainUntil([&] { return keys->warned(); }, 10s));
  // The warning may come from the first command to give up; the second needs time to finish too,
  // or it could type once the thief lets go.
  Queue::runMainFor(1500ms);
  sim.send("thief off");
  ASSERT_TRUE(sim.waitFor("thief"));
  EXPECT_EQ(summary(pressesOf("tab")), "Tab");
  const auto notes = lines(log);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1], "клавиши: Serato не выходит вперёд (впереди «Thief»)");
}

TEST_F(KeysE2E, NoSeratoWindowNoKeys) {
  startKeys();
  ASSERT_TRUE(sim.quit());
  for (const char* c : {"tab", "down 3", "find abc", "endfind"}) send(c);
  Queue::runMainFor(500ms);
  // Commands without a window to go to must be dropped, not kept waiting for one.
  EXPECT_EQ(keys->pending(), 0);
  EXPECT_EQ(lines(log).size(), 1u);  // the ready note alone
}

TEST_F(KeysE2E, Diagnosis) {
  startKeys();
  send("diag");
  ASSERT_TRUE(Queue::runMainUntil([&] { return lines(log).size() == 2; }, 5s));
  EXPECT_EQ(lines(log)[1],
            "клавиши: проверка — Универсальный доступ да, отправка нажатий да, защищённый ввод "
            "нет, впереди «Serato DJ Pro»");
  // Another client holding the keyboard is secure input here.
  sim.send("grab on");
  auto grab = sim.waitFor("grab");
  ASSERT_TRUE(grab && *(*grab)["on"]->boolean());
  send("diag");
  ASSERT_TRUE(Queue::runMainUntil([&] { return lines(log).size() == 3; }, 5s));
  EXPECT_EQ(lines(log)[2],
            "клавиши: проверка — Универсальный доступ да, отправка нажатий да, защищённый ввод "
            "да, впереди «Serato DJ Pro»");
  sim.send("grab off");
  ASSERT_TRUE(sim.waitFor("grab"));
}

// The service alone: started while this test holds its port, it names the holder every 2 s,
// takes the port once free, and posts into the window.
TEST_F(KeysE2E, ServiceProgramWaitsForItsPort) {
  Socket::Listen l;
  l.port = 47402;
  // The port is bound in this very process, so the note must name this pid and its comm.
  int holder = Socket::bindUdp(l);
  ASSERT_GE(holder, 0);
  int out[2];
  ASSERT_TRUE(Spawn::socketPair(out));
  Spawn::Options o;
  o.dup(out[1], 1).open(0, "/dev/null", O_RDONLY);
  pid_t pid = Spawn::start(KEYS_SERVICE_EXE, {"--log", log}, o);
  ::close(out[1]);
  ASSERT_GT(pid, 0);
  std::string comm;
  std::getline(std::ifstream("/proc/self/comm"), comm);
  const std::string held = "клавиши: порт 47402 не открылся (Address already in use) — держит: " +
                           std::to_string(::getpid()) + " " + comm;
  // Only after the second note is the port let go, so the third line has to be the ready note.
  ASSERT_TRUE(Queue::runMainUntil([&] { return lines(log).size() >= 2; }, 10s));
  ::close(holder);
  ASSERT_TRUE(Queue::runMainUntil([&] { return lines(log).size() >= 3; }, 10s));
  auto notes = lines(log);
  EXPECT_EQ(notes[0], held);
  EXPECT_EQ(notes[1], held);
  EXPECT_EQ(notes[2], "клавиши: готов (127.0.0.1:47402)");
  EXPECT_EQ(summary(pressesOf("down 2")), "Down Down");
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // SIGTERM has to lead to an ordinary exit with code 0; death by the signal itself would fail
  // WIFEXITED.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(out[0]);
}

}  // namespace
}  // namespace marovek::app
