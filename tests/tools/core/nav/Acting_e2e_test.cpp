// The stand-ins acting on the Serato simulator's window as the real programs would: the fake
// watcher's clicks, wheel and focus clicks (XTest, at the rows of the simulator's layout file),
// and the keystroke service's keys reaching the simulator's lists and search.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/NetAddress.h"
#include "platform/Socket.h"
#include "platform/Spawn.h"
#include "platform/screen/InputPoster.h"
#include "tests/peers/serato_sim/SeratoSim.h"

namespace marovek::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

void sendTo(uint16_t port, std::string_view datagram) {
  int fd = Socket::udp(AF_INET);
  Socket::sendTo(fd, datagram, *NetAddress::parse("127.0.0.1", port));
  ::close(fd);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int num(const JS& e, const char* key) { return static_cast<int>(jsNumOpt(e[key]).value_or(-999)); }

class Acting : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr);
    char tmpl[] = "/tmp/acting-e2e-XXXXXX";
    home = ::mkdtemp(tmpl);
    ASSERT_TRUE(sim.start(SeratoSim::install(home), home));
  }
  void TearDown() override {
    for (pid_t p : kids) {
      ::kill(p, SIGTERM);
      ::waitpid(p, nullptr, 0);
    }
    if (fd >= 0) ::close(fd);
    sim.quit();
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  // The core's end of the watcher channel, and the fake watcher acting on the layout file.
  void startWatcher() {
    sim.send("layout " + home + "/layout.json");
    ASSERT_TRUE(sim.waitFor("layout"));
    Socket::Listen l;
    l.port = 47404;
    l.nonBlocking = false;
    fd = Socket::bindUdp(l);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(Socket::setReceiveTimeout(fd, 0.2));
    Spawn::Options o;
    o.open(0, "/dev/null", O_RDONLY).setEnv("FAKE_WATCHER_COMMANDS", "layout " + home + "/layout.json");
    pid_t p = Spawn::start(MAROVEK_BINARY_DIR "/bin/fake_watcher", {}, o);
    ASSERT_GT(p, 0);
    kids.push_back(p);
    // Its command port opens a moment after the start: asked until it answers.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!reply("rows c", 0ms) && std::chrono::steady_clock::now() < until) {
    }
  }
  // Sends a command and waits for the reply holding `key` (nothing for an empty key).
  std::optional<JS> reply(std::string_view cmd, std::chrono::milliseconds wait = 5000ms) {
    sendTo(47405, cmd);
    const std::string key = cmd.starts_with("rows") ? "rows" : cmd.starts_with("click") ? "clicked" : "scrolled";
    const auto until = std::chrono::steady_clock::now() + std::max(wait, 200ms);
    char buf[65536];
    while (std::chrono::steady_clock::now() < until) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) continue;
      auto v = JS::parse(std::string_view(buf, static_cast<size_t>(n)));
      if (v && (*v)[key]) return v;
    }
    return std::nullopt;
  }
  // The first visible row's text of an area, as the watcher answers "rows".
  std::string firstRow(const char* area) {
    auto r = reply(std::string("rows ") + area);
    const JS* rows = r ? (*r)["rows"] : nullptr;
    if (!rows || !rows->array() || rows->array()->empty()) return "";
    return jsStr((*(*rows->array())[0].array())[0]);
  }
  // Waits for the simulator's next event of a kind satisfying `ok`.
  std::optional<JS> next(const char* event, const std::function<bool(const JS&)>& ok = {}) {
    for (;;) {
      auto e = sim.waitFor(event, 10s);
      if (!e || !ok || ok(*e)) return e;
    }
  }

  std::string home;
  SeratoSim sim;
  int fd = -1;
  std::vector<pid_t> kids;
};

TEST_F(Acting, WatcherClicksScrollsAndFocusesTheWindow) {
  startWatcher();
  // The rows as the watcher reads them: "#" cells, titles, crate names with their icon class.
  auto t = reply("rows t");
  ASSERT_TRUE(t) << "the fake watcher did not answer";
  ASSERT_EQ((*t)["rows"]->array()->size(), 29u);
  EXPECT_EQ((*(*t)["rows"]->array())[0].text(), R"(["1",288,10,-1])");
  EXPECT_EQ(firstRow("s"), "Midnight Drive 1");
  auto c = reply("rows c");
  ASSERT_TRUE(c);
  EXPECT_EQ((*(*c)["rows"]->array())[3].text(), R"(["Best Of",24,70,1])");

  // A track click: its row, the track list focused; a crate click at x 150.
  ASSERT_TRUE(reply("click 294 50"));
  auto e = next("click");
  ASSERT_TRUE(e);
  EXPECT_EQ(jsStr((*e)["list"]), "t");
  EXPECT_EQ(num(*e, "row"), 2);
  EXPECT_FALSE((*e)["synthetic"]->boolean().value_or(true));
  ASSERT_TRUE(reply("click 150 30"));
  e = next("click");
  ASSERT_TRUE(e);
  EXPECT_EQ(jsStr((*e)["list"]), "c");
  EXPECT_EQ(num(*e, "row"), 1);
  // The crate opened shows its own track cursor (its first row, the first time): the user
  // puts it on row 2 of that list.
  sim.send("cursor t 2");
  sim.send("state");  // answered once the cursor is there
  ASSERT_TRUE(sim.waitFor("state"));

  // A point outside the list area is not clicked (still answered); the focus click after it
  // is the next click the window sees: on the track cursor's band, so only the focus moves.
  ASSERT_TRUE(reply("click 5000 10"));
  sendTo(47405, "focus t");
  e = next("click");
  ASSERT_TRUE(e);
  EXPECT_EQ(jsStr((*e)["list"]), "t");
  EXPECT_EQ(num(*e, "row"), 2);
  e = next("drawn", [](const JS& d) { return jsStr(d["focus"]) == "t"; });
  ASSERT_TRUE(e);
  EXPECT_EQ(num(*e, "t"), 2);
  EXPECT_EQ(num(*e, "c"), 1);

  // Wheel without the pointer: two lines down, three rows each; the pointer stays.
  auto poster = InputPoster::open();
  ASSERT_TRUE(poster);
  poster->warp({5, 5});
  ASSERT_TRUE(reply("scroll t -2"));
  for (int i = 0; i < 2; ++i) {
    e = next("wheel");
    ASSERT_TRUE(e);
    EXPECT_TRUE((*e)["synthetic"]->boolean().value_or(false));
    EXPECT_TRUE((*e)["applied"]->boolean().value_or(false));
    EXPECT_EQ(jsStr((*e)["list"]), "t");
  }
  ASSERT_TRUE(next("drawn", [](const JS& d) { return num(d, "tt") == 6; }));
  EXPECT_EQ(firstRow("t"), "7");
  // Synthetic wheel ignored: "scroll" moves nothing, "scrollw" moves the pointer there, turns
  // the wheel and puts the pointer back.
  sim.send("ignore-synthetic-wheel 1");
  sim.send("state");  // answered once the switch above is in force
  ASSERT_TRUE(sim.waitFor("state"));
  ASSERT_TRUE(reply("scroll c 1"));
  e = next("wheel");
  ASSERT_TRUE(e);
  EXPECT_FALSE((*e)["applied"]->boolean().value_or(true));
  EXPECT_EQ(jsStr((*e)["list"]), "c");
  ASSERT_TRUE(reply("scrollw t -1"));
  e = next("wheel");
  ASSERT_TRUE(e);
  EXPECT_FALSE((*e)["synthetic"]->boolean().value_or(true));
  EXPECT_TRUE((*e)["applied"]->boolean().value_or(false));
  ASSERT_TRUE(next("drawn", [](const JS& d) { return num(d, "tt") == 9; }));
  EXPECT_EQ(firstRow("t"), "10");
  EXPECT_EQ(poster->pointer(), (InputPoster::Point{5, 5}));

  // "focus c" with the crate cursor scrolled away: y 20 of the panel, the first shown crate.
  sim.send("resize 1200 300");  // four rows
  const auto until = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    auto r = reply("rows c");
    if (r && (*r)["rows"]->array() && (*r)["rows"]->array()->size() == 4) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the window did not shrink";
  }
  sim.send("cursor c 11");
  ASSERT_TRUE(next("drawn", [](const JS& d) { return num(d, "c") == 11 && num(d, "ct") == 8; }));
  sim.send("scroll c -100");
  ASSERT_TRUE(next("drawn", [](const JS& d) { return num(d, "ct") == 0; }));
  sendTo(47405, "focus c");
  e = next("click");
  ASSERT_TRUE(e);
  EXPECT_EQ(jsStr((*e)["list"]), "c");
  EXPECT_EQ(num(*e, "row"), 1);
}

// The keystroke service typing a search into the simulator and moving its lists; a window
// that keeps the input focus gets none of Serato's keys.
TEST_F(Acting, KeysSearchAndMoveTheLists) {
  int out[2];
  ASSERT_TRUE(Spawn::socketPair(out));
  Spawn::Options o;
  o.dup(out[1], 1).open(0, "/dev/null", O_RDONLY);
  pid_t p = Spawn::start(KEYS_SERVICE_EXE, {"--log", home + "/helper.log"}, o);
  ::close(out[1]);
  ASSERT_GT(p, 0);
  kids.push_back(p);
  std::string ready;
  char ch = 0;
  while (ready.find('\n') == std::string::npos && ::read(out[0], &ch, 1) == 1) ready += ch;
  ::close(out[0]);
  ASSERT_NE(ready.find("\"listening\":true"), std::string::npos) << ready;

  sendTo(47402, "find ноч");
  auto e = next("search", [](const JS& s) { return jsStr(s["text"]) == "ноч"; });
  ASSERT_TRUE(e);
  EXPECT_EQ(num(*e, "rows"), 13);
  // A second search replaces the first (Command+A, then the text).
  sendTo(47402, "find Deep");
  e = next("search", [](const JS& s) { return jsStr(s["text"]) == "Deep"; });
  ASSERT_TRUE(e);
  EXPECT_EQ(num(*e, "rows"), 13);
  sendTo(47402, "endfind");
  e = next("search", [](const JS& s) { return jsStr(s["text"]).empty(); });
  ASSERT_TRUE(e);
  EXPECT_EQ(num(*e, "rows"), 100);
  ASSERT_TRUE(next("drawn", [](const JS& d) { return jsStr(d["focus"]) == "t"; }));

  sendTo(47402, "down 3");
  ASSERT_TRUE(next("drawn", [](const JS& d) { return num(d, "t") == 3; }));
  sim.send("thief on");
  ASSERT_TRUE(sim.waitFor("thief"));
  sendTo(47402, "down 3");
  // The service gives up on bringing Serato to the front and drops the presses; after the
  // thief is gone, one more press lands on row 4.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (slurp(home + "/helper.log").find("клавиши: Serato не выходит вперёд (впереди «Thief»)") == std::string::npos &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(slurp(home + "/helper.log").find("клавиши: Serato не выходит вперёд (впереди «Thief»)"), std::string::npos);
  sim.send("thief off");
  ASSERT_TRUE(sim.waitFor("thief"));
  sendTo(47402, "down 1");
  e = next("drawn", [](const JS& d) { return num(d, "t") != 3; });
  ASSERT_TRUE(e);
  EXPECT_EQ(num(*e, "t"), 4);
}

}  // namespace
}  // namespace marovek::test
