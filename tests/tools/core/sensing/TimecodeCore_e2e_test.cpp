// The built core's timecode watcher: Serato (the simulator) names its audio input in its log,
// tc_player is that input, the fake Serato session reports a deck's playhead, and the phone on
// the cable receives the deck's platter positions. The core's jog follower is running too.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "tests/TestJack.h"
#include "tests/peers/fake_serato/FakeSerato.h"
#include "tests/peers/serato_sim/SeratoSim.h"
#include "tests/peers/tc_player/TcPlayer.h"
#include "tests/tools/core/program/CoreRun.h"
#include "tests/tools/core/usb/FakePhone.h"

namespace marovek::test {
namespace {

using namespace std::chrono_literals;

// A line of Serato's log, stamped now.
std::string serato(const std::string& text) {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "I%Y%m%d %H:%M:%S", &tm);
  return std::string(buf) + " " + text;
}

// The phone's deckPosition frames for a deck so far.
size_t positions(FakePhone& phone, int deck) {
  size_t n = 0;
  for (const auto& f : phone.now())
    if (f.size() == 17 && f[1] == 0x7D && f[4] == 0x0E && f[5] == deck) ++n;
  return n;
}

class TimecodeCore : public ::testing::Test {
 protected:
  void start(CoreRun& core, const std::string& home) {
    core.start({}, {{"MAROVEK_REMOTE_SECRET", FakeSerato::TEST_KEY_HEX},
                    {"PHONE_PORT", "tc phone"},
                    {"HOME", home},
                    {"MAROVEK_SUPPORT_DIR", home + "/support"}});
  }
  // Serato's playhead of deck index 1 moving at `speed`, reported every 20 ms, until `done`.
  template <typename F>
  bool play(FakeSerato& session, double speed, F done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    auto last = std::chrono::steady_clock::now();
    while (!done()) {
      const auto now = std::chrono::steady_clock::now();
      if (now > end) return false;
      // The playhead moves with real time, however late this loop runs.
      pos += speed * std::chrono::duration<double>(now - last).count();
      last = now;
      session.send(OSCMessage("/Status/Deck/Playhead",
                              {int32_t{1}, static_cast<float>(pos), static_cast<float>(speed)}));
      session.waitFor([] { return false; }, 20ms);
    }
    return true;
  }
  // Serato's playhead stands with the record: no new position of deck index 1 reaches the
  // phone for 400 ms, within 5 s.
  bool comesToRest(FakeSerato& session, FakePhone& phone) {
    size_t n = positions(phone, 1);
    auto still = [&] {
      const auto until = std::chrono::steady_clock::now() + 400ms;
      while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
        if (positions(phone, 1) != n) return false;
      }
      return true;
    };
    return play(
        session, 0,
        [&] {
          if (still()) return true;
          n = positions(phone, 1);
          return false;
        },
        5s);
  }
  double pos = 30;
};

TEST_F(TimecodeCore, SeratosInputFollowedLearnedStreamedAndRemembered) {
  Player box("TC Box", 4);
  ASSERT_EQ(box.line().rfind("ready", 0), 0u) << "no JACK server";
  TempDir home;
  auto exe = SeratoSim::install(home.path);
  ASSERT_FALSE(exe.empty());
  SeratoSim sim;
  ASSERT_TRUE(sim.start(exe, home.path));

  auto core = std::make_unique<CoreRun>();
  start(*core, home.path);
  auto port = remotePort(*core);
  ASSERT_TRUE(port) << core->output();
  FakePhone phone("tc phone", "tc phone client");
  ASSERT_TRUE(phone.midi);
  ASSERT_TRUE(core->waitFor("телефон подключён", 10s)) << core->output();
  // The jog follower hears every MIDI source that is not the system's own (a phone on the
  // cable is named after the iPhone). Its scan comes every 3 s, and the connection is a few
  // requests to a JACK server that a loaded machine keeps waiting for seconds.
  EXPECT_TRUE(core->waitFor("джог: слушаю «tc phone»", 20s)) << core->output();

  sim.send("log SeratoDJ.log " +
           serato("Activated JUCE audio device. Output: Built-in, Input: TC Box [CoreAudio]"));
  ASSERT_TRUE(sim.waitFor("logged"));
  ASSERT_TRUE(core->waitFor("DVS: слушаю вход «TC Box» (4 каналов) — тайм-код пластинок", 30s))
      << core->output();

  FakeSerato session;
  ASSERT_TRUE(session.connect(*port));
  ASSERT_TRUE(session.handshake()) << core->output();
  ASSERT_TRUE(box.speed(1, 0.9));
  const std::string learned = "DVS: дека 2 — тайм-код на входах 3–4 «TC Box»";
  ASSERT_TRUE(play(
      session, 0.9, [&] { return core->output().find(learned) != std::string::npos; }, 15s))
      << core->output();
  EXPECT_TRUE(eventually([&] {
    return slurp(home.path + "/support/dvs-maps.json") == R"({"TC Box":{"1":1}})";
  })) << slurp(home.path + "/support/dvs-maps.json");

  // The record moves: its positions reach the phone; it stands: they stop.
  ASSERT_TRUE(play(
      session, 0.9, [&] { return positions(phone, 1) >= 20; }, 5s));
  EXPECT_EQ(positions(phone, 0), 0u);
  ASSERT_TRUE(box.speed(1, 0));
  ASSERT_TRUE(comesToRest(session, phone));

  // The next start follows the remembered input at once.
  ::kill(core->pid, SIGTERM);
  ASSERT_TRUE(core->wait(10s));
  auto again = std::make_unique<CoreRun>();
  start(*again, home.path);
  // A restart on a loaded machine: the core's start and its first read of Serato's log.
  ASSERT_TRUE(again->waitFor("DVS: запомненные входы «TC Box»: дека 2 — 3–4", 30s))
      << again->output();
  EXPECT_TRUE(again->waitFor("DVS: слушаю вход «TC Box» (4 каналов) — тайм-код пластинок", 15s));
}

// The JACK server stopped and started again under the core, as a JACK control panel does: the
// turntable interfaces come back with the server, and so does the core's input, which follows
// the timecode again: the deck the record drives is learned from what it hears. When Serato
// names another input while the server is away, that newer one is the input opened.
TEST_F(TimecodeCore, AnInputThatWentWithItsServerFollowsTheTimecodeWhenItComesBack) {
  TestJack server;
  ASSERT_TRUE(server.known()) << "the test's JACK server was not found";
  for (const std::string meanwhile : {"", "TC Deck"}) {
    SCOPED_TRACE(meanwhile.empty() ? "the same input" : "another input named meanwhile");
    std::vector<std::unique_ptr<Player>> boxes;
    auto plugIn = [&] {
      boxes.clear();
      for (const char* name : {"TC Box", "TC Deck"}) {
        boxes.push_back(std::make_unique<Player>(name, 4));
        ASSERT_EQ(boxes.back()->line().rfind("ready", 0), 0u) << name;
      }
    };
    ASSERT_NO_FATAL_FAILURE(plugIn());
    TempDir home;
    auto exe = SeratoSim::install(home.path);
    ASSERT_FALSE(exe.empty());
    SeratoSim sim;
    ASSERT_TRUE(sim.start(exe, home.path));
    CoreRun core;
    start(core, home.path);
    auto port = remotePort(core);
    ASSERT_TRUE(port) << core.output();
    // Serato's session, there from its start as Serato's is: a core that no Serato joins for a
    // while announces itself anew, on another port.
    FakeSerato session;
    ASSERT_TRUE(session.connect(*port)) << strerror(errno) << "\n" << core.output();
    ASSERT_TRUE(session.handshake()) << core.output();
    auto name = [&](const std::string& input) {
      sim.send("log SeratoDJ.log " +
               serato("Activated JUCE audio device. Output: Built-in, Input: " + input +
                      " [CoreAudio]"));
      ASSERT_TRUE(sim.waitFor("logged"));
    };
    ASSERT_NO_FATAL_FAILURE(name("TC Box"));
    ASSERT_TRUE(core.waitFor("DVS: слушаю вход «TC Box» (4 каналов) — тайм-код пластинок", 30s))
        << core.output();

    ASSERT_TRUE(server.stop());
    boxes.clear();
    if (!meanwhile.empty()) {
      ASSERT_NO_FATAL_FAILURE(name(meanwhile));
      ASSERT_TRUE(core.waitFor("открою вход «" + meanwhile + "»", 30s)) << core.output();
    }
    ASSERT_TRUE(server.start());
    ASSERT_NO_FATAL_FAILURE(plugIn());

    // Both records move; only the input opened is learned.
    for (auto& box : boxes) ASSERT_TRUE(box->speed(1, 0.9));
    const std::string maps = home.path + "/support/dvs-maps.json";
    const std::string input = meanwhile.empty() ? "TC Box" : meanwhile;
    EXPECT_TRUE(play(
        session, 0.9, [&] { return slurp(maps) == R"({")" + input + R"(":{"1":1}})"; }, 30s))
        << slurp(maps) << core.output();
  }
}

}  // namespace
}  // namespace marovek::test
