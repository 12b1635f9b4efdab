/*
 * Checks how marked decks become messages for the phone, on a virtual clock that makes the timing
 * exact. SetUp points the outputs and the dump at lambdas that append to sent and dumped; the
 * tests then mark decks or change deck fields, advance the clock and compare the lists. Marks
 * gather for 100 ms and go out in one flush, and a pulse once a second covers the four decks. Deck
 * JSON is also read straight from the core, while raw messages and waveforms go out at the call
 * itself.
 */
#include "tools/core/phone/PhoneOut.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "platform/VirtualClock.h"
#include "tests/tools/core/phone/DeckKeys.h"
#include "tools/core/Core.h"

namespace marovek {
namespace {

using namespace std::chrono_literals;
using Bytes = PhoneMessage::Bytes;

class PhoneOutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core->phone->setOutputs(
        {[this](std::span<const uint8_t> b) { sent.emplace_back(b.begin(), b.end()); }});
    core->phone->dump = [this](std::string_view t) { dumped.emplace_back(t); };
  }
  // The deck index of every dumped message, in order.
  std::vector<int> dumpedDecks() const {
    std::vector<int> out;
    for (const auto& t : dumped) out.push_back(static_cast<int>(jsNum((*JS::parse(t))["d"])));
    return out;
  }
  JS json(int deck) const { return *JS::parse(core->deckJSON(deck).text()); }

  VirtualClock clock{1'700'000'000'000.0};
  std::shared_ptr<Core> core = Core::create("test", false, false);
  std::vector<Bytes> sent;
  std::vector<std::string> dumped;
};

// The window runs from the first mark, and later marks do not extend it: marks at 0, 30 and 90 ms
// give nothing at 99 ms and one flush at 100 ms. Deck 1 is marked again after deck 0 but keeps its
// first place, hence {1, 0}.
TEST_F(PhoneOutTest, MarksWithinTheWindowGiveOneMessagePerDeckInMarkingOrder) {
  core->phone->dirty(1);
  clock.advance(30ms);
  core->phone->dirty(1);
  core->phone->dirty(0);
  clock.advance(60ms);
  core->phone->dirty(1);
  clock.advance(9ms);
  EXPECT_TRUE(sent.empty());
  clock.advance(1ms);
  EXPECT_EQ(dumpedDecks(), (std::vector<int>{1, 0}));
  ASSERT_EQ(sent.size(), 2u);
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(PhoneMessage::kindOf(sent[i]), PhoneMessage::deckState);
    EXPECT_EQ(PhoneMessage::payloadStrict(sent[i]), dumped[i]);
  }
  EXPECT_FALSE(core->phone->isDirty(0) || core->phone->isDirty(1));
  // A mark after the flush opens a new window.
  core->phone->dirty(2);
  clock.advance(100ms);
  EXPECT_EQ(dumpedDecks(), (std::vector<int>{1, 0, 2}));
}

TEST_F(PhoneOutTest, UnreachableFlushSendsNothingAndForgetsTheMarks) {
  bool reachable = false;
  core->phone->reachable = [&] { return reachable; };
  core->phone->dirty(3);
  clock.advance(100ms);
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(dumped.empty());
  EXPECT_FALSE(core->phone->isDirty(3));
  reachable = true;
  // The clock is now at 300 ms, short of the one-second pulse, so a message here could come only
  // from the mark made while unreachable.
  clock.advance(200ms);
  EXPECT_TRUE(sent.empty());
  core->phone->dirty(3);
  clock.advance(100ms);
  EXPECT_EQ(dumpedDecks(), (std::vector<int>{3}));
}

TEST_F(PhoneOutTest, PulseResendsEveryDeckEachSecond) {
  // The pulse marks the decks at 1000 ms and their flush follows 100 ms later, so 1100 ms holds
  // one round and 2100 ms two.
  clock.advance(1100ms);
  EXPECT_EQ(dumpedDecks(), (std::vector<int>{0, 1, 2, 3}));
  clock.advance(1s);
  EXPECT_EQ(dumpedDecks(), (std::vector<int>{0, 1, 2, 3, 0, 1, 2, 3}));
  EXPECT_EQ(sent.size(), 8u);
}

TEST_F(PhoneOutTest, FreshDeckHasEveryKeyWithItsDefaults) {
  for (int deck = 0; deck < DECKS; ++deck) {
    JS v = json(deck);
    std::vector<std::string> keys;
    for (const auto& [k, _] : *v.object()) keys.push_back(k);
    EXPECT_EQ(keys, test::DECK_KEYS);
  }
  // The exact text fixes the order of the keys and how a missing value looks: -1 for wf or al,
  // null for sp or a colour, an empty string for key.
  EXPECT_EQ(json(2).text(),
            R"({"d":2,"ok":0,"wf":-1,"ob":0,"key":"","t":"","a":"","pos":0,"len":0,"play":0,)"
            R"("bpm":0,"pa":0,"sp":null,"pitch":0,"range":8,"kl":0,)"
            R"("colors":[null,null,null,null,null,null,null,null],"cx":["","","","","","","",""],)"
            R"("cp":[null,null,null,null,null,null,null,null],"ks":0,"bj":-1,"al":-1,)"
            R"("st":[0,0,0,0],"sx":[0,0,0,0],"sg":[0.5,0.5,0.5,0.5],"sl":0,"sy":0,"fb":-1,)"
            R"("fa":null,"fn":null,"nd":2,"fh":0,"hm":0,"uf":-1,"xf":-1,"pp":null,"bg":null,)"
            R"("bm":null,"xr":null,"as":0,"nc":0,"dn":null,"ll":[0,0,0,0,0,0,0,0],"eq":null,)"
            R"("lp":null,"wv":9,"loops":[]})");
}

TEST_F(PhoneOutTest, DeckValuesAsThePhoneReadsThem) {
  Deck& d = *core->decks[1];
  const double now = nowMs();
  d.title = "T";
  d.file = "/m/a.mp3";
  // Slots 0, 2 and 3 are set. Slot 0 takes its colour from the file, slots 2 and 3 fall back to a
  // default for their slot, and unset slots give null in colors and cp.
  d.set = {1, 0, 1, 1, 0, 0, 0, 0};
  d.cueMs = {{0, 1234.6}, {1, 99000}};      // slot 1 is not set: no position
  d.trigSec = {{2, 2.0625}, {3, -0.0625}};  // halves away from zero
  d.fileColors = {{0, {1, 2, 3}}};
  d.posAt = now - 2500.7;  // an old position: the age stops at 2 s
  d.movingAt = now - 299;  // moved just now while stopped
  d.speed = 1.0;
  d.loopLen = 3;
  d.grid = Grid{{{0.5, 0, 128}, {8.0, 16, 120}}};
  d.detect = Detect{2, 1, {{7, 0.5}, {9, 0.25}}};
  d.loopOn = true;
  d.loopRegion = Deck::Region{1.5, 3.5};
  d.loops = {DeckLoop{0, 4000, 8000, "Intro"}};
  d.wf = std::make_shared<Wave>(Wave{fileId(d.file), 125, 0, {}, {}, {}});
  core->decks[0]->crossfader = 0.25;
  core->otherRemotes = {"Other"};
  // Two presets name the same file; the later one wins, so k is 2.
  core->presets = {{"/m/a.mp3", JS(JS::Object{{"k", 1}})}, {"/m/a.mp3", JS(JS::Object{{"k", 2}})}};
  // numDecks says 2, but four-deck hardware raises nd to 4.
  core->numDecks = 2;
  core->fourDeckHw = [] { return true; };

  JS v = json(1);
  auto text = [&](const char* key) { return v[key]->text(); };
  EXPECT_EQ(text("wf"), std::to_string(fileId("/m/a.mp3")));
  EXPECT_EQ(text("play"), "1");
  EXPECT_EQ(text("pa"), "2000");
  EXPECT_EQ(text("sp"), "1");
  EXPECT_EQ(text("colors"), "[[1,2,3],null,[0,0,204],[204,204,0],null,null,null,null]");
  // Cue positions go from milliseconds to seconds, 1234.6 to 1.235, while trigger positions are in
  // seconds already. 2.0625 and 0.0625 are exact in binary, so their last digit is a true half.
  EXPECT_EQ(text("cp"), "[1.235,null,2.063,-0.063,null,null,null,null]");
  EXPECT_EQ(text("al"), "3");
  EXPECT_EQ(text("nd"), "4");
  EXPECT_EQ(text("xf"), "0.25");
  EXPECT_EQ(text("pp"), R"({"k":2})");
  EXPECT_EQ(text("bg"), "[0.5,128]");
  EXPECT_EQ(text("bm"), "[0.5,0,128,8,16,120]");
  EXPECT_EQ(text("xr"), R"(["Other"])");
  EXPECT_EQ(text("dn"), "[2,1,7,0.5,9,0.25]");
  EXPECT_EQ(text("lp"), "[1.5,3.5]");
  EXPECT_EQ(text("loops"), R"([{"i":0,"n":"Intro","s":4,"e":8}])");
  // The crossfader is deck 0's on every deck; the loop region only while a loop is on.
  EXPECT_EQ(json(3)["xf"]->text(), "0.25");
  d.loopOn = false;
  // Movement 299 ms ago gave play 1; at 300 ms it is 0. The position age loses its fraction, 12.9
  // to 12.
  d.movingAt = now - 300;
  d.posAt = now - 12.9;
  v = json(1);
  EXPECT_EQ(text("lp"), "null");
  EXPECT_EQ(text("play"), "0");
  EXPECT_EQ(text("pa"), "12");
}

TEST_F(PhoneOutTest, EveryOutputGetsWholeMessagesInOneOrder) {
  std::vector<Bytes> second;
  int failing = 0;
  // These replace the outputs from SetUp. The second one throws on each call, and the third must
  // still get the same messages. The lambdas append and count without a lock, so sysex has to
  // serve one sender at a time.
  core->phone->setOutputs({
      [&](std::span<const uint8_t> b) { sent.emplace_back(b.begin(), b.end()); },
      [&](std::span<const uint8_t>) {
        ++failing;
        throw std::runtime_error("gone");
      },
      [&](std::span<const uint8_t> b) { second.emplace_back(b.begin(), b.end()); },
  });
  constexpr int THREADS = 4, EACH = 200;
  std::vector<std::thread> senders;
  for (int t = 0; t < THREADS; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < EACH; ++i) {
        Bytes m = PhoneMessage::head(PhoneMessage::deckPosition);
        // Each sender fills its 11 payload bytes with its own number, so two messages mixed into
        // one would spoil the count below. The 4-byte head makes 15 bytes in all.
        m.insert(m.end(), 11, static_cast<uint8_t>(t));
        core->phone->sysex(m);
      }
    });
  for (auto& s : senders) s.join();
  EXPECT_EQ(failing, THREADS * EACH);
  ASSERT_EQ(sent.size(), static_cast<size_t>(THREADS * EACH));
  EXPECT_EQ(sent, second);
  for (const auto& m : sent) {
    ASSERT_EQ(m.size(), 15u);
    EXPECT_EQ(std::count(m.begin() + 4, m.end(), m[4]), 11);
  }
}

TEST_F(PhoneOutTest, WaveformGoesOnlyWhenPresentAndReachable) {
  bool reachable = true;
  core->phone->reachable = [&] { return reachable; };
  core->phone->sendWaveform(0);
  EXPECT_TRUE(sent.empty());
  core->decks[0]->wf = std::make_shared<Wave>(Wave{7, 125, 3, Bytes(12, 1), Bytes(6, 2), {}});
  reachable = false;
  core->phone->sendWaveform(0);
  EXPECT_TRUE(sent.empty());
  reachable = true;
  core->phone->sendWaveform(0);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0][3], PhoneMessage::waveColumns);
  EXPECT_EQ(sent[1][3], PhoneMessage::waveStereo);
}

}  // namespace
}  // namespace marovek
