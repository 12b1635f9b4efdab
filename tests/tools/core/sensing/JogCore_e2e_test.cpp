// The built core's jog follower: MIDI sources of test clients appear on the core's JACK
// server; the follower connects the controllers among them by their names (those alike told
// apart by their ports' ids) and hears their messages under the names it connected.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/tools/core/program/CoreRun.h"
#include "tests/tools/core/usb/FakePhone.h"

namespace marovek::test {
namespace {

using Clock = std::chrono::steady_clock;

// The id the core reads for a test client's source.
uint32_t idOf(FakePhone& box) {
  for (const auto& e : box.midi->sources())
    if (e.ref == box.src) return e.uniqueId;
  return 0;
}

// Plays a jog's turns, one CC message after another; a message that does not fit the
// client's ring yet is played again once the ring had a cycle to drain.
bool turn(FakePhone& box, uint8_t status, uint8_t cc, int count) {
  for (int i = 0; i < count; ++i) {
    const Bytes msg{status, cc, static_cast<uint8_t>(i % 2 ? 1 : 127)};
    const auto end = Clock::now() + 5s;
    while (!box.play(msg)) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
  }
  return true;
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(JogCore, ControllersConnectedByNameAndHeardUnderIt) {
  CoreRun run;
  run.start({}, {{"PHONE_PORT", "jog e2e phone"}});
  ASSERT_TRUE(run.waitFor("жду Serato", 15s)) << run.output();

  // KQx is connected by a scan; the sources that follow appear together right after it, a
  // scan (3 s) away from the next one, which must find the two alike at once.
  FakePhone kqx("KQx", "jog kqx");
  ASSERT_TRUE(kqx.midi) << "no JACK server";
  ASSERT_TRUE(run.waitFor("джог: слушаю «KQx»", 20s)) << run.output();
  FakePhone jogA("Jog", "jog a"), jogB("Jog", "jog b");
  std::vector<std::unique_ptr<FakePhone>> never;
  for (const char* name : {"MAROVEK Test", "KQ Remote", "My iPhone", "iPad Pro"})
    never.push_back(std::make_unique<FakePhone>(name, std::string("jog ") + name));
  ASSERT_TRUE(jogA.midi && jogB.midi);
  const uint32_t idA = idOf(jogA), idB = idOf(jogB);
  ASSERT_NE(idA, idB);
  char a[32], b[32];
  std::snprintf(a, sizeof a, "Jog #%x", idA);
  std::snprintf(b, sizeof b, "Jog #%x", idB);
  const std::string nameA = a, nameB = b;
  // Slack over the 3 s for a loaded machine (two cores, a build beside the tests), where the
  // core's timer and JACK's port notes run late.
  for (const std::string& name : {nameA, nameB})
    ASSERT_TRUE(run.waitFor("джог: слушаю «" + name + "»", 20s)) << run.output();

  // The connection names what arrives on it: KQx's turns are counted under KQx, the second
  // "Jog"'s under its own name.
  ASSERT_TRUE(turn(kqx, 0xB1, 33, 200));
  ASSERT_TRUE(turn(jogB, 0xB0, 20, 200));
  EXPECT_TRUE(run.waitFor("джог: «KQx» канал 2 CC 33 похож на джог (±n)", 20s)) << run.output();
  EXPECT_TRUE(run.waitFor("джог: «" + nameB + "» канал 1 CC 20 похож на джог (±n)", 20s))
      << run.output();

  // A later scan connects a newcomer; by then the system's own, the remote's and the
  // phones' sources have been passed over in every scan.
  FakePhone late("Late", "jog late");
  ASSERT_TRUE(run.waitFor("джог: слушаю «Late»", 20s)) << run.output();
  const std::string out = run.output();
  for (const char* name : {"MAROVEK Test", "KQ Remote", "My iPhone", "iPad Pro"})
    EXPECT_EQ(out.find(std::string("«") + name), std::string::npos) << name << "\n" << out;
  EXPECT_EQ(count(out, "джог: слушаю «"), 4u) << out;
  EXPECT_EQ(count(out, "джог: слушаю «KQx»"), 1u) << out;
  EXPECT_EQ(count(out, "похож на джог"), 2u) << out;
}

}  // namespace
}  // namespace marovek::test
