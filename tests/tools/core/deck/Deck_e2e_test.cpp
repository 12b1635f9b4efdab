// The built core with a fake Serato: what it registers on pairing, how Serato's values show
// in the status reply, and the playhead debug log.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "platform/Process.h"
#include "tests/peers/fake_serato/FakeSerato.h"
#include "tests/tools/core/program/CoreRun.h"

namespace marovek::test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Each call is a separate curl run and so a fresh reply; the five-second limit keeps a core that
// does not answer from hanging the test.
std::string status() {
  auto r = Process::runTool(
      "/usr/bin/curl",
      {"-s", "--max-time", "5", "-H", "Host: 127.0.0.1:47403", "http://127.0.0.1:47403/status"});
  return r.out;
}

// The registrations Serato expects, written out from the protocol's tables.
std::vector<OSCMessage> expectedRegistrations() {
  std::vector<OSCMessage> out;
  // The three numbers become the int32 arguments in this order, so add("effect_select", 4, 1, 3)
  // gives /Register/Status/ACI/effect_select with 4, 1, 3.
  auto add = [&](const std::string& n, int g, int d, int s) {
    out.emplace_back("/Register/Status/ACI/" + n,
                     std::vector<OSCArg>{int32_t(g), int32_t(d), int32_t(s)});
  };
  const std::pair<const char*, int> slots[] = {
      {"cue_point_set", 8},   {"cue_point", 8},      {"cue_point_text_display", 8},
      {"codfather_st", 4},    {"codfather_fx", 4},   {"codfather_gain", 4},
      {"beat_jump_step", 11}, {"slot_loop_lock", 8}, {"loop_text_display", 8}};
  // The nesting sets the order: a name's slots for deck 0, then for deck 1 and so on. The test
  // compares by index, so swapping loops fails it even though the set stays the same. The counts
  // add up to 63, which over four decks makes 252 messages.
  for (auto [n, count] : slots)
    for (int d = 0; d < 4; ++d)
      for (int s = 0; s < count; ++s) add(n, 0, d, s);
  for (const char* n : {"bpm", "pitch", "pitch_range", "song_length", "keylock", "play",
                        "absolute_key_shift", "auto_loop_length_index", "slip_mode", "sync",
                        "upfader", "crossfader", "quantize", "loop", "loop_length"})
    for (int d = 0; d < 4; ++d) add(n, 0, d, 0);
  for (const char* n : {"sample_player_slot_level", "sample_player_slot_mute",
                        "sample_player_slot_loop", "sample_player_slot_play_mode"})
    for (int s = 0; s < 8; ++s) add(n, 1, s, 0);
  add("sample_player_bank_select", 0, 0, 0);
  for (int u = 0; u < 2; ++u) add("effect_bank_beats_multiplier", 4, u, 0);
  for (int u = 0; u < 2; ++u)
    for (int c = 0; c < 7; ++c) add("effect_bank_channel_assign", 4, u, c);
  // The last number runs from 1 to 3 here, while the other loops start at 0.
  for (int u = 0; u < 2; ++u)
    for (int k = 1; k <= 3; ++k) add("effect_select", 4, u, k);
  for (const char* n : {"sample_player_master_output_select", "sample_player_volume",
                        "num_decks_displayed", "library_prepare_tab"})
    add(n, 0, 0, 0);
  return out;
}

class DeckE2E : public ::testing::Test {
 protected:
  // The port is known only once the core runs, so the order is fixed: start, find the port,
  // connect, shake hands. Both sides need the same key, which the core gets through its
  // environment.
  void start(const CoreRun::Env& extra = {}) {
    CoreRun::Env env = {{"MAROVEK_REMOTE_SECRET", FakeSerato::TEST_KEY_HEX}};
    env.insert(env.end(), extra.begin(), extra.end());
    run.start({}, env);
    auto port = remotePort(run);
    ASSERT_TRUE(port) << run.output();
    ASSERT_TRUE(serato.connect(*port));
    ASSERT_TRUE(serato.handshake()) << run.output();
  }
  // Filters everything received so far and keeps the order of arrival, which the index comparison
  // relies on.
  std::vector<OSCMessage> registrations() {
    std::vector<OSCMessage> out;
    for (const auto& m : serato.received)
      if (m.address.starts_with("/Register/Status/ACI/")) out.push_back(m);
    return out;
  }
  // Polls the status reply until it holds `text`.
  bool statusHas(const std::string& text) {
    // A hundred tries with 50 ms between them give the core at least five seconds; the time curl
    // takes comes on top.
    for (int i = 0; i < 100; ++i) {
      if (status().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Declared before the fake, so it is destroyed after it: the fake's side goes away while the
  // core object still exists.
  CoreRun run;
  FakeSerato serato;
};

TEST_F(DeckE2E, RegistrationsOnPairingThenValuesInTheStatusReply) {
  start();
  const auto want = expectedRegistrations();
  // Checks the table itself first: 252 for slots, 60 for the per-deck names, 32 for the sample
  // player slots, then 1 + 2 + 14 + 6 + 4.
  ASSERT_EQ(want.size(), 371u);
  ASSERT_TRUE(serato.waitFor([&] { return registrations().size() >= want.size(); }));
  serato.waitFor([] { return false; }, 200ms);  // nothing more follows
  auto got = registrations();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << i;

  // The first three arguments repeat the numbers of the registration and the value comes last,
  // here 124.5 for deck 2. That number is exact in a float, so the reply can be compared as text.
  serato.send(OSCMessage("/Status/ACI/bpm", {int32_t{0}, int32_t{2}, int32_t{0}, 124.5f}));
  serato.send(OSCMessage("/Status/ACI/num_decks_displayed",
                         {int32_t{0}, int32_t{0}, int32_t{0}, int32_t{4}}));
  serato.send(OSCMessage("/Status/ACI/effect_bank_channel_assign",
                         {int32_t{4}, int32_t{0}, int32_t{3}, int32_t{1}}));
  ASSERT_TRUE(statusHas(R"("numDecks":4)")) << status();
  const std::string s = status();
  EXPECT_NE(s.find(R"({"title":"","artist":"","bpm":124.5,"waveform":false,"fa":null})"),
            std::string::npos)
      << s;
  // The message named unit 0, slot 3, value 1, so the fourth of the seven entries changes; the log
  // line calls the same unit FX1.
  EXPECT_NE(s.find(R"("fa":[0,0,0,1,0,0,0])"), std::string::npos) << s;
  EXPECT_TRUE(run.waitFor("FX1: назначение слот 3 = 1 (0 = M, 1–4 = каналы)", 5s));
}

TEST_F(DeckE2E, PlayheadDebugLog) {
  start({{"MAROVEK_DVSLOG", "1"}});
  const std::string path = run.dir.path + "/Library/Logs/marovek-playhead.log";
  serato.send(OSCMessage("/Status/Deck/Playhead", {int32_t{1}, 12.5f, 1.0f}));
  serato.send(OSCMessage("/Status/Deck/Playhead", {int32_t{7}, 1.0f}));  // no such deck
  serato.send(OSCMessage("/Status/Deck/Playhead", {0.0f, "3"s}));
  std::string text;
  // Waits up to five seconds for two line ends. The third message doubles as a marker: had deck 7
  // been logged, its line would stand before that one.
  for (int i = 0; i < 100 && std::count(text.begin(), text.end(), '\n') < 2; ++i) {
    std::this_thread::sleep_for(50ms);
    text = slurp(path);
  }
  // regex_match must cover the whole text, so an extra line fails too. A line holds a time with
  // one decimal, a deck number and the typed arguments; the message that starts with the float 0.0
  // is logged under 0.
  static const std::regex lines(
      R"(\d+\.\d 1 i\(1\) f\(12\.5\) f\(1\.0\)\n\d+\.\d 0 f\(0\.0\) s\("3"\)\n)");
  EXPECT_TRUE(std::regex_match(text, lines)) << text;
}

TEST_F(DeckE2E, NoDebugLogUnlessAsked) {
  start();
  serato.send(OSCMessage("/Status/Deck/Playhead", {int32_t{1}, 12.5f}));
  // A value sent after it in the status reply: the playhead has been handled by then.
  serato.send(OSCMessage("/Status/ACI/bpm", {int32_t{0}, int32_t{0}, int32_t{0}, 99.5f}));
  ASSERT_TRUE(statusHas(R"("bpm":99.5)")) << status();
  EXPECT_FALSE(std::filesystem::exists(run.dir.path + "/Library/Logs/marovek-playhead.log"));
}

}  // namespace
}  // namespace marovek::test
