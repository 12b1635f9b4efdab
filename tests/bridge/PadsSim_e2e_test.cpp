// A pad controller played into the built MAROVEK Bridge reaches the Serato simulator's MIDI
// side; the test is the Bridge's core.
#include <gtest/gtest.h>

#include "tests/link/LinkRun.h"
#include "tests/peers/fake_pads/PadDevice.h"
#include "tests/peers/serato_sim/SeratoSim.h"

namespace marovek::bridge::test {
namespace {

using namespace std::chrono_literals;
using marovek::fake::PadDevice;
using marovek::test::LinkRun;
using marovek::test::SeratoSim;
using marovek::test::TempDir;

TEST(PadsSim, PadPressesReachTheSimulatorInOrder) {
  TempDir dir;
  SeratoSim sim;
  ASSERT_TRUE(sim.start(SeratoSim::install(dir.path()), dir.path()));
  sim.send("midi");
  LinkRun run(MAROVEK_BINARY_DIR "/bin/MAROVEK Bridge", dir.path(), LinkRun::Env{},
              dir.file("out"));
  // Both JACK clients opened and connected: requests a loaded machine's server can keep waiting.
  ASSERT_TRUE(sim.waitFor("midiConnected", 60000ms));

  JS::Array pm(16);
  pm[0] = JS::Object{{"d", JS::Array{JS::Array{0x9C, 30, 127}}},
                     {"u", JS::Array{JS::Array{0x9C, 30, 0}}}};
  run.send(JS::Object{{"smc", JS::Object{{"c", JS::Array{}}, {"a", JS::Array{}}, {"pm", pm}}}});
  // Opened when the Bridge hears of the ports, else at its next scan (2 s); the opening is a
  // few requests to a JACK server that a loaded machine keeps waiting for seconds.
  PadDevice mpk("MPK mini 3", {"MPK mini 3 MIDI 1"}, {});
  ASSERT_TRUE(run.waitFor(
      [](const JS& m) { return m["pads"] && *m["pads"] == JS(JS::Array{"MPK mini 3"}); },
      20000ms));
  mpk.play(0, {0x99, 44, 100});
  auto on = sim.waitFor("midi");
  ASSERT_TRUE(on);
  EXPECT_EQ(*(*on)["bytes"], JS(JS::Array{0x9C, 30, 127}));
  mpk.play(0, {0x99, 44, 0});
  auto off = sim.waitFor("midi");
  ASSERT_TRUE(off);
  EXPECT_EQ(*(*off)["bytes"], JS(JS::Array{0x9C, 30, 0}));
  sim.quit();
}

}  // namespace
}  // namespace marovek::bridge::test
