// The built core with DUMP set, a fake Serato loading a tagged file, and the status route.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "shared/JS.h"
#include "tests/peers/fake_serato/FakeSerato.h"
#include "tests/tools/core/phone/DeckKeys.h"
#include "tests/tools/core/program/CoreRun.h"
#include "tools/core/serato/Deck.h"

namespace marovek::test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

const std::string TONE = MAROVEK_BINARY_DIR "/fixtures/media/tone.mp3";

std::optional<JS> status() {
  auto r = Process::runTool(
      "/usr/bin/curl",
      {"-s", "--max-time", "5", "-H", "Host: 127.0.0.1:47403", "http://127.0.0.1:47403/status"});
  return JS::parse(r.out);
}

// Every deck-state line the core has printed so far, parsed.
std::vector<JS> dumps(const CoreRun& run) {
  // Log lines and dumps share the output; a dump is known by d being its first key. A line that
  // does not parse fails the test and is left out.
  std::vector<JS> out;
  std::istringstream in(run.output());
  for (std::string line; std::getline(in, line);)
    if (line.rfind("{\"d\":", 0) == 0) {
      auto v = JS::parse(line);
      EXPECT_TRUE(v && v->object()) << line;
      if (v) out.push_back(*v);
    }
  return out;
}

class PhoneDump : public ::testing::Test {
 protected:
  void SetUp() override {
    // DUMP makes the core print its deck states, and the secret is the fake Serato's test key,
    // which the handshake in the load test relies on.
    run.start({"--log"}, {{"DUMP", "1"}, {"MAROVEK_REMOTE_SECRET", FakeSerato::TEST_KEY_HEX}});
    auto p = remotePort(run);
    // A fatal failure in SetUp keeps the test body from running without a port.
    ASSERT_TRUE(p) << run.output();
    port = *p;
  }
  CoreRun run;
  uint16_t port = 0;
};

TEST_F(PhoneDump, PulsePrintsEveryDeckOnceASecondWithAllKeys) {
  auto end = std::chrono::steady_clock::now() + 10s;
  // Twelve lines are three pulses of four decks, about three of the ten seconds allowed.
  while (dumps(run).size() < 12 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(50ms);
  auto lines = dumps(run);
  ASSERT_GE(lines.size(), 12u) << run.output();
  for (size_t i = 0; i < lines.size(); ++i) {
    // Nothing changes meanwhile, so each flush is the pulse's: decks 0 to 3, once each.
    EXPECT_EQ(jsNum(lines[i]["d"]), static_cast<double>(i % DECKS)) << i;
    std::vector<std::string> keys;
    for (const auto& [k, _] : *lines[i].object()) keys.push_back(k);
    EXPECT_EQ(keys, DECK_KEYS);
  }
}

TEST_F(PhoneDump, LoadedTrackReachesTheDeckTheStatusAndThePhone) {
  // A missing fixture ends the test here, before it could look like a failed load.
  ASSERT_EQ(::access(TONE.c_str(), R_OK), 0) << TONE;
  FakeSerato serato;
  ASSERT_TRUE(serato.connect(port));
  ASSERT_TRUE(serato.handshake()) << run.output();
  // Serato's path without the leading slash, as it may report it.
  const std::string reported = TONE.substr(1);
  // Decks count from 0 in the messages and from 1 in the log, so deck 0 is "дека 1" below. Valid
  // goes last, after the title, artist and path.
  serato.send(OSCMessage("/Status/Deck/Song/Title", {int32_t{0}, "Тон"s}));
  serato.send(OSCMessage("/Status/Deck/Song/Artist", {int32_t{0}, "Fixture"s}));
  serato.send(OSCMessage("/Status/Deck/Song/Filepath", {int32_t{0}, reported}));
  serato.send(OSCMessage("/Status/Deck/Song/Valid", {int32_t{0}, int32_t{1}}));
  ASSERT_TRUE(run.waitFor("дека 1: Fixture — Тон  [" + TONE + "]\n", 10s)) << run.output();
  ASSERT_TRUE(run.waitFor("дека 1: цвета из файла для слотов 1, 4\n", 10s)) << run.output();
  ASSERT_TRUE(run.waitFor(" столбиков за ", 30s)) << run.output();
  // The tags line is logged before the colours line awaited above, so no further wait is needed.
  EXPECT_NE(run.output().find("дека 1: теги прочитаны за "), std::string::npos);

  // The status route may come up late while another process holds its port.
  std::optional<JS> d0;
  for (auto end = std::chrono::steady_clock::now() + 20s;
       !d0 && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(200ms)) {
    auto s = status();
    const JS* decks = s ? (*s)["decks"] : nullptr;
    if (decks && decks->array() && !decks->array()->empty()) d0 = decks->array()->front();
  }
  ASSERT_TRUE(d0) << run.output();
  EXPECT_EQ(jsStr((*d0)["title"]), "Тон");
  EXPECT_EQ(jsStr((*d0)["artist"]), "Fixture");
  EXPECT_EQ((*d0)["waveform"]->text(), "true");

  const double id = fileId(TONE);
  ASSERT_TRUE(serato.waitFor(
      [&] {
        // The id shows up with a flush after the waveform is in place, so the output is parsed
        // again on each try.
        auto lines = dumps(run);
        return std::any_of(lines.begin(), lines.end(),
                           [&](const JS& v) { return jsNum(v["d"]) == 0 && jsNum(v["wf"]) == id; });
      },
      5000ms))
      << run.output();
  for (const auto& v : dumps(run)) {
    // Earlier dumps of deck 0 may show a half-filled deck; those with this id come after the tags.
    if (jsNum(v["d"]) != 0 || jsNum(v["wf"]) != id) continue;
    EXPECT_EQ(jsStr(v["t"]), "Тон");
    EXPECT_EQ(jsStr(v["a"]), "Fixture");
    EXPECT_EQ(jsStr(v["key"]), "Am");
    EXPECT_EQ(jsNum(v["ob"]), 128);
    EXPECT_EQ(jsNum(v["ok"]), 1);
    EXPECT_EQ(v["loops"]->text(), R"([{"i":0,"n":"Intro","s":4,"e":8}])");
    // The two markers agree with each other: 16 beats at 128 a minute last 7.5 s, and 0.5 + 7.5 =
    // 8.
    EXPECT_EQ(v["bm"]->text(), "[0.5,0,128,8,16,128]");
  }
}

}  // namespace
}  // namespace marovek::test
