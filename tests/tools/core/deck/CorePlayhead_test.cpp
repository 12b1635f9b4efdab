// Playhead reports: movement, loop correction, pending hot-cue triggers, the rate check, the
// followers' feeds; song reports; the registrations and the debug-log line.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/tools/core/deck/CoreFixture.h"
#include "tools/core/sensing/JogWatch.h"
#include "tools/core/sensing/TimecodeWatch.h"
#include "tools/core/serato/PlayheadLog.h"

namespace marovek::test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Strings = std::vector<std::string>;

using Playhead = CoreFixture;

TEST_F(Playhead, PositionSpeedAndIgnoredDecks) {
  playhead({int32_t{2}, 12.5f, 1.0f});
  EXPECT_EQ(deck(2).pos, 12.5);
  EXPECT_EQ(deck(2).posAt, START);
  EXPECT_EQ(deck(2).speed, 1.0);
  EXPECT_TRUE(core->phone->isDirty(2));
  playhead({2.0f, "13"s});
  EXPECT_EQ(deck(2).pos, 13);
  EXPECT_FALSE(deck(2).speed);
  playhead({int32_t{2}});
  EXPECT_EQ(deck(2).pos, 0);

  // Not a deck: a fraction, out of range, a text, nothing.
  for (auto args : std::vector<std::vector<OSCArg>>{
           {2.5f, 9.0f}, {int32_t{4}, 9.0f}, {int32_t{-1}, 9.0f}, {"1"s, 9.0f}, {}}) {
    playhead(args);
  }
  for (int d = 0; d < DECKS; ++d) EXPECT_NE(deck(d).pos, 9) << d;
}

TEST_F(Playhead, MovementWhileStopped) {
  struct Case {
    double from, to;
    bool moving;  // movingAt stamped
    bool cleared;
  };
  const Case cases[] = {
      {10.0, 10.2, true, false},
      {10.0, 10.6, false, false},
      {10.0, 10.0, false, false},
      {10.0, 9.9, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    Deck& d = deck(0);
    d.pos = c.from;
    d.movingAt = 5;
    playhead({int32_t{0}, float(c.to)});
    EXPECT_EQ(d.movingAt, c.moving ? nowMs() : c.cleared ? 0 : 5);
    core->phone->clean(0);
    clock.advance(319ms);
    EXPECT_FALSE(core->phone->isDirty(0));
    clock.advance(1ms);
    // The resend ends the moving look; the 1 s pulse is far off.
    EXPECT_EQ(core->phone->isDirty(0), c.moving);
    core->phone->clean(0);
    clock.advance(680ms);  // to the next 1 s pulse, which marks every deck anyway
    core->phone->clean(0);
  }
  // Playing: a small step is ordinary play.
  deck(1).play = 1;
  deck(1).pos = 10;
  playhead({int32_t{1}, 10.2f});
  EXPECT_EQ(deck(1).movingAt, 0);
}

TEST_F(Playhead, LoopStartCorrection) {
  struct Case {
    double prev, now;
    Deck::Region want;
  };
  const Case cases[] = {
      {21.98, 20.10, {20.0, 22.0}},    // landed near the start: as estimated
      {21.98, 20.30, {20.25, 22.25}},  // landed late: the start moves
      {21.98, 19.90, {19.85, 21.85}},  // landed early
      {21.98, 21.50, {20.0, 22.0}},    // a short jump is no wrap
      {25.00, 20.30, {20.0, 22.0}},    // a jump much longer than the loop is a seek
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    Deck& d = deck(0);
    d.play = 1;
    d.loopOn = true;
    d.loopRegion = Deck::Region{20, 22};
    d.pos = c.prev;
    playhead({int32_t{0}, float(c.now)});
    EXPECT_NEAR(d.loopRegion->s, c.want.s, 1e-5);
    EXPECT_NEAR(d.loopRegion->e, c.want.e, 1e-5);
  }
  // Stopped, the loop is left alone.
  deck(0).play = 0;
  deck(0).pos = 21.98;
  playhead({int32_t{0}, 20.30f});
  EXPECT_EQ(deck(0).loopRegion, (Deck::Region{20, 22}));
}

TEST_F(Playhead, PendingTriggerBecomesTheCuePosition) {
  struct Case {
    bool playing;
    float pos;
    double want;
  };
  const Case cases[] = {{true, 12.3f, 12.1}, {false, 12.3f, 12.3}, {true, 0.1f, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pos);
    Deck& d = deck(3);
    d.play = c.playing ? 1 : 0;
    d.trigSec.clear();
    deckAci("cue_point", 3, 4, int32_t{1});
    clock.advance(30ms);
    playhead({int32_t{3}, c.pos - 0.01f});
    EXPECT_TRUE(d.pendingTrig);  // within 40 ms of the press
    clock.advance(170ms);
    playhead({int32_t{3}, c.pos});
    EXPECT_FALSE(d.pendingTrig);
    EXPECT_NEAR(d.trigSec.at(4), c.want, 1e-5);
  }
}

TEST_F(Playhead, RateCheckCountsAndLogs) {
  Deck& d = deck(0);
  d.play = 1;
  d.pitch = 2;
  d.pitchRange = 8;
  // Even play at +2 %: reports every 0.7 s over 4.2 s cover 4.284 s of track time.
  auto run = [&](double start, double perSecond) {
    for (int i = 0; i <= 6; ++i) {
      playhead({int32_t{0}, float(start + i * 0.7 * perSecond)});
      if (i < 6) clock.advance(700ms);
    }
  };
  run(10, 1.02);
  EXPECT_TRUE(take().empty());  // the first measurement only stamps the summary time
  EXPECT_EQ(core->rateStat[0].n, 1);
  EXPECT_EQ(core->rateStat[0].ok, 1);

  run(d.pos, 1.02 * 1.0084);  // err ≈ 0.0084
  EXPECT_EQ(take(), Strings{"дека 1: Serato идёт ×1.0286, а по питчу ×1.0200 "
                            "(pitch 2.00 %, диапазон 8, keylock 0)"});
  run(d.pos, 1.02 * 1.0084);  // a second mismatch within 60 s stays quiet
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(core->rateStat[0].n, 3);
  EXPECT_EQ(core->rateStat[0].ok, 1);

  // A jump restarts the measurement without counting.
  clock.advance(1s);
  playhead({int32_t{0}, float(d.pos + 5)});
  EXPECT_EQ(core->rateStat[0].n, 3);

  // Ten minutes later the next measurement brings the summary, and counting starts over.
  clock.advance(10min);
  playhead({int32_t{0}, float(d.pos)});  // stopped clock in between: restart
  run(d.pos, 1.02);
  EXPECT_EQ(take(), Strings{"дека 1: ход Serato против питча — совпал в 2 из 4 замеров "
                            "(≥4 с ровной игры, ±0,4 %)"});
  EXPECT_EQ(core->rateStat[0].n, 0);
  run(d.pos, 1.02);
  EXPECT_EQ(core->rateStat[0].n, 1);
}

TEST_F(Playhead, RateCheckRestartsOnStopAndPitchChange) {
  Deck& d = deck(1);
  d.play = 1;
  playhead({int32_t{1}, 10.0f});
  clock.advance(2s);
  d.pitch = 1;  // the anchor was taken at pitch 0
  playhead({int32_t{1}, 12.0f});
  clock.advance(3s);
  playhead({int32_t{1}, 15.03f});
  EXPECT_EQ(core->rateStat[1].n, 0);  // 3 s since the restart: no measurement yet
  d.play = 0;
  clock.advance(2s);
  playhead({int32_t{1}, 15.03f});
  d.play = 1;
  clock.advance(4s);
  playhead({int32_t{1}, 19.07f});
  EXPECT_EQ(core->rateStat[1].n, 1);
}

struct Recorder : JogWatch, TimecodeWatch {
  void reportLive(int deck, double pos, double at, std::optional<double> speed, bool play,
                  double pitch, bool has) override {
    lines.push_back("jog " + std::to_string(deck) + " " + JS::number(pos) + " " + JS::number(at) +
                    " " + (speed ? JS::number(*speed) : "-") + " " + (play ? "play" : "stop") +
                    " " + JS::number(pitch) + " " + (has ? "has" : "none"));
  }
  bool streaming(int) const override { return false; }
  void report(int deck, double pos, double at) override {
    lines.push_back("tc " + std::to_string(deck) + " " + JS::number(pos) + " " + JS::number(at));
  }
  Strings lines;
};

TEST_F(Playhead, FeedsFollowersThenHook) {
  auto rec = std::make_shared<Recorder>();
  core->jogWatch = rec;
  core->dvs = rec;
  core->onPlayhead = [&](int d) { rec->lines.push_back("hook " + std::to_string(d)); };
  deck(2).play = 1;
  deck(2).pitch = -3;
  deck(2).file = "/m/a.mp3";
  playhead({int32_t{2}, 1.5f, 0.5f});
  deck(2).file.clear();
  playhead({int32_t{2}, 2.0f});
  const std::string at = JS::number(START);
  EXPECT_EQ(rec->lines, (Strings{"jog 2 1.5 " + at + " 0.5 play -3 has", "tc 2 1.5 " + at, "hook 2",
                                 "jog 2 2 " + at + " - play -3 none", "tc 2 2 " + at, "hook 2"}));
}

TEST_F(Playhead, SongReportsRenewOnlyTheirDeck) {
  clock.advance(1s);
  core->status(OSCMessage("/Status/Deck/Song/Title", {int32_t{2}, "T"s}));
  core->status(OSCMessage("/Status/Deck/Song/Title", {1.5f, "T"s}));
  core->status(OSCMessage("/Status/Deck/Loop/AutoLoopOn", {int32_t{1}, int32_t{1}}));
  for (int d = 0; d < DECKS; ++d) EXPECT_EQ(deck(d).loadedAt, d == 2 ? nowMs() : 0) << d;
}

TEST(Registrations, OrderAndArguments) {
  auto all = Core::registrations();
  ASSERT_EQ(all.size(), 371u);
  auto at = [&](size_t i) { return all.at(i); };
  auto reg = [](const char* n, int g, int d, int s) {
    return OSCMessage("/Register/Status/ACI/"s + n, {int32_t(g), int32_t(d), int32_t(s)});
  };
  // Slot names, deck by deck, slot by slot: 4 x (8 + 8 + 8 + 4 + 4 + 4 + 11 + 8 + 8).
  EXPECT_EQ(at(0), reg("cue_point_set", 0, 0, 0));
  EXPECT_EQ(at(8), reg("cue_point_set", 0, 1, 0));
  EXPECT_EQ(at(31), reg("cue_point_set", 0, 3, 7));
  EXPECT_EQ(at(32), reg("cue_point", 0, 0, 0));
  EXPECT_EQ(at(96), reg("codfather_st", 0, 0, 0));
  EXPECT_EQ(at(144), reg("beat_jump_step", 0, 0, 0));
  EXPECT_EQ(at(187), reg("beat_jump_step", 0, 3, 10));
  EXPECT_EQ(at(251), reg("loop_text_display", 0, 3, 7));
  // Deck values, then the loop pair.
  EXPECT_EQ(at(252), reg("bpm", 0, 0, 0));
  EXPECT_EQ(at(255), reg("bpm", 0, 3, 0));
  EXPECT_EQ(at(303), reg("quantize", 0, 3, 0));
  EXPECT_EQ(at(304), reg("loop", 0, 0, 0));
  EXPECT_EQ(at(308), reg("loop_length", 0, 0, 0));
  // The sampler in group 1, its bank, the effect units in group 4, the globals.
  EXPECT_EQ(at(312), reg("sample_player_slot_level", 1, 0, 0));
  EXPECT_EQ(at(343), reg("sample_player_slot_play_mode", 1, 7, 0));
  EXPECT_EQ(at(344), reg("sample_player_bank_select", 0, 0, 0));
  EXPECT_EQ(at(345), reg("effect_bank_beats_multiplier", 4, 0, 0));
  EXPECT_EQ(at(346), reg("effect_bank_beats_multiplier", 4, 1, 0));
  EXPECT_EQ(at(347), reg("effect_bank_channel_assign", 4, 0, 0));
  EXPECT_EQ(at(360), reg("effect_bank_channel_assign", 4, 1, 6));
  EXPECT_EQ(at(361), reg("effect_select", 4, 0, 1));
  EXPECT_EQ(at(366), reg("effect_select", 4, 1, 3));
  EXPECT_EQ(at(367), reg("sample_player_master_output_select", 0, 0, 0));
  EXPECT_EQ(at(370), reg("library_prepare_tab", 0, 0, 0));
}

TEST(PlayheadLogLine, ArgumentForms) {
  EXPECT_EQ(PlayheadLog::line(1700000000123.46, 1,
                              OSCMessage("/Status/Deck/Playhead", {int32_t{1}, 12.5f, 1.0f})),
            "1700000000123.5 1 i(1) f(12.5) f(1.0)\n");
  EXPECT_EQ(
      PlayheadLog::line(
          5, 0, OSCMessage("/Status/Deck/Playhead", {0.1f, "a b"s, OSCBlob{"xyz"}, int32_t{-4}})),
      "5.0 0 f(0.1) s(\"a b\") b(3 bytes) i(-4)\n");
  EXPECT_EQ(PlayheadLog::line(5, 3, OSCMessage("/Status/Deck/Playhead")), "5.0 3\n");
}

}  // namespace
}  // namespace marovek::test
