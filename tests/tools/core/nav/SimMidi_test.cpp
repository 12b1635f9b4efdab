// The Serato simulator program as the navigator's MIDI reaches it: a JACK source named as the
// Bridge's, read by the simulator's "midi" client, moving its lists as Serato would (knob with
// acceleration, steps with a drop window, Tab) and the switches that break those paths.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/midi/MidiClient.h"
#include "shared/Ump.h"
#include "tests/peers/serato_sim/SeratoSim.h"

namespace marovek::test {
namespace {

using namespace std::chrono_literals;

class SimMidi : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sim-midi-XXXXXX";
    home = ::mkdtemp(tmpl);
    bridge = MidiClient::create("MAROVEK Bridge");
    ASSERT_TRUE(bridge) << "no JACK server";
    src = bridge->virtualSource("MAROVEK WiFi");
    ASSERT_TRUE(sim.start(SeratoSim::install(home), home));
    sim.send("midi");
    // Its JACK client opened and connected: requests a loaded machine's server can keep waiting.
    ASSERT_TRUE(sim.waitFor("midiConnected", 60s));
  }
  void TearDown() override {
    sim.quit();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  // Messages in one list reach the simulator in one JACK period, well inside 40 ms.
  void play(std::initializer_list<std::vector<uint8_t>> msgs) {
    UMPEventList l;
    for (const auto& m : msgs) l.add(ump(m));
    ASSERT_TRUE(bridge->received(src, l));
  }
  void play(std::vector<uint8_t> bytes) { play({bytes}); }
  std::optional<JS> state() {
    sim.send("state");
    return sim.waitFor("state");
  }
  int num(const std::optional<JS>& o, const char* key) {
    return o ? static_cast<int>(jsNumOpt((*o)[key]).value_or(-99)) : -99;
  }

  std::string home;
  std::shared_ptr<MidiClient> bridge;
  MidiRef src = 0;
  SeratoSim sim;
};

TEST_F(SimMidi, KnobStepsAndTabMoveTheLists) {
  ASSERT_EQ(num(state(), "t"), 0);
  // 80 ms apart: exact.
  play({0xBC, 26, 30});
  ASSERT_TRUE(sim.waitFor("moved"));
  std::this_thread::sleep_for(100ms);
  play({0xBC, 26, 124});  // 4 up
  ASSERT_TRUE(sim.waitFor("moved"));
  EXPECT_EQ(num(state(), "t"), 26);
  // Closer than 40 ms: the second message moves accel × its rows.
  sim.send("accel 2");
  std::this_thread::sleep_for(100ms);
  play({{0xBC, 26, 5}, {0xBC, 26, 5}});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(num(state(), "t"), 41);
  // Steps: a press moves one row, its release nothing; presses inside the drop window are lost.
  play({{0x9C, 61, 127}, {0x9C, 61, 0}});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(num(state(), "t"), 42);
  sim.send("step-drop 500");
  std::this_thread::sleep_for(600ms);
  play({{0x9C, 60, 127}, {0x9C, 60, 127}});
  std::this_thread::sleep_for(300ms);
  auto s = state();
  EXPECT_EQ(num(s, "t"), 41);
  EXPECT_EQ(num(s, "dropped"), 1);
  // Tab: the knob now walks the crate panel.
  play({0x9C, 48, 127});
  std::this_thread::sleep_for(100ms);
  play({0xBC, 26, 3});
  std::this_thread::sleep_for(300ms);
  s = state();
  EXPECT_EQ(jsStr((*s)["focus"]), "c");
  EXPECT_EQ(num(s, "c"), 3);
}

TEST_F(SimMidi, SwitchesBreakThePathsTheNavigatorReliesOn) {
  sim.send("ignore knob 1");
  sim.send("ignore tab 1");
  std::this_thread::sleep_for(100ms);
  play({0xBC, 26, 10});
  play({0x9C, 48, 127});
  play({0x9C, 61, 127});  // steps still work
  std::this_thread::sleep_for(300ms);
  auto s = state();
  EXPECT_EQ(num(s, "t"), 1);
  EXPECT_EQ(jsStr((*s)["focus"]), "t");
  EXPECT_EQ(num(s, "knob"), 0);
  sim.send("ignore midi 1");
  std::this_thread::sleep_for(100ms);
  play({0x9C, 61, 127});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(num(state(), "t"), 1);
  sim.send("ignore sideways 1");
  EXPECT_TRUE(sim.waitFor("error"));
}

}  // namespace
}  // namespace marovek::test
