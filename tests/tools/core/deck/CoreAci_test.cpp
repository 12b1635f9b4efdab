// Control-interface values reaching the decks, the effect units and the core.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "tests/tools/core/deck/CoreFixture.h"

namespace marovek::test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Strings = std::vector<std::string>;

using Aci = CoreFixture;

// A message carries group, deck, slot and value, in that order. Group 0 addresses a deck, and the
// deck index counts from 0.
TEST_F(Aci, DeckValuesByGroupAndDeck) {
  deckAci("play", 1, 0, 1.0f);
  EXPECT_EQ(deck(1).play, 1);
  EXPECT_TRUE(core->phone->isDirty(1));
  // SetUp cleaned all the decks, so a dirty mark here comes from the message, and deck 0 must not
  // be marked along with deck 1.
  EXPECT_FALSE(core->phone->isDirty(0));

  deckAci("play", 4, 0, 1.0f);                              // no such deck
  aci("bpm", {int32_t{2}, int32_t{0}, int32_t{0}, 99.0f});  // group 2 means nothing
  aci("bpm", {"0"s, int32_t{0}, int32_t{0}, 99.0f});        // a text group neither
  aci("bpm", {0.0f, 2.4f, int32_t{0}, 128.0f});             // a float deck rounds
  aci("upfader", {int32_t{0}, int32_t{3}, int32_t{0}, 0.8f});
  aci("crossfader", {int32_t{0}, int32_t{0}, int32_t{0}, "0.25"s});
  deckAci("pitch", 0, 0, 0.0125f);
  // Looking at all the decks catches a value that lands on the wrong one: 2.4 rounds to deck 2,
  // and the 99 sent to group 2 and to the text group must show up nowhere.
  for (int d = 0; d < DECKS; ++d) {
    EXPECT_EQ(deck(d).bpm, d == 2 ? 128 : 0) << d;
    EXPECT_EQ(deck(d).play, d == 1 ? 1 : 0) << d;
  }
  // 0.8f widened to double is not exactly 0.8, so this compares in float. 0.25 below is exact in
  // binary, even when read from a text.
  EXPECT_FLOAT_EQ(*deck(3).upfader, 0.8f);
  EXPECT_EQ(deck(0).crossfader, 0.25);
  // Pitch arrives as a fraction and is kept in percent: 0.0125 becomes 1.25.
  EXPECT_NEAR(deck(0).pitch, 1.25, 1e-6);
}

// JSON has no form for infinity or NaN, so they must be stopped before they are stored, whichever
// message brings them.
TEST_F(Aci, NonFiniteValuesNeverReachTheStatusReply) {
  const float inf = std::numeric_limits<float>::infinity();
  deckAci("bpm", 0, 0, inf);
  deckAci("pitch", 0, 0, std::nanf(""));
  aci("effect_bank_beats_multiplier", {int32_t{4}, int32_t{1}, int32_t{0}, -inf});
  aci("num_decks_displayed", {int32_t{0}, int32_t{0}, int32_t{0}, inf});
  EXPECT_EQ(deck(0).bpm, 0);
  EXPECT_EQ(deck(0).pitch, 0);
  // The multiplier is optional, so a refused value leaves it unset instead of 0.
  EXPECT_FALSE(deck(1).fxBeats);
  EXPECT_EQ(core->numDecks, 2);
  playhead({int32_t{0}, inf, std::nanf("")});
  EXPECT_EQ(deck(0).pos, 0);
  EXPECT_EQ(deck(0).speed, 0);
  EXPECT_EQ(core->statusJSON()["decks"]->array()->at(0)["bpm"]->text(), "0");
}

TEST_F(Aci, NumDecksAndPrepareTab) {
  const std::pair<OSCArg, double> cases[] = {
      {int32_t{4}, 4}, {int32_t{0}, 2}, {"x"s, 2}, {int32_t{3}, 3}};
  // 0 and a text that is no number both fall back to 2 decks. The leading 4 makes sure the
  // fallback really replaces something.
  for (const auto& [value, want] : cases) {
    aci("num_decks_displayed", {int32_t{0}, int32_t{0}, int32_t{0}, value});
    EXPECT_EQ(core->numDecks, want);
  }
  // The clock has not moved since SetUp cleaned the decks, so these marks come from the messages
  // and not from a periodic pulse.
  for (int d = 0; d < DECKS; ++d) EXPECT_TRUE(core->phone->isDirty(d));

  std::vector<bool> tabs;
  core->libPrepareTab = [&](bool on) { tabs.push_back(on); };
  aci("library_prepare_tab", {int32_t{0}, int32_t{0}, int32_t{0}, 1.0f});
  aci("library_prepare_tab", {int32_t{0}, int32_t{0}, int32_t{0}, int32_t{0}});
  EXPECT_EQ(tabs, (std::vector<bool>{true, false}));
}

TEST_F(Aci, SamplerValuesGoToTheSampler) {
  Strings got;
  // v is null when the message ends before its value; the "-" entries below stand for that.
  core->samplerAci = [&](const std::string& name, int slot, const OSCArg* v) {
    got.push_back(name + " " + std::to_string(slot) + " " + (v ? "v" : "-"));
  };
  aci("sample_player_slot_level", {int32_t{1}, int32_t{5}, int32_t{0}, 0.5f});
  aci("sample_player_slot_mute", {1.0f, int32_t{2}, int32_t{0}});
  aci("sample_player_volume", {int32_t{0}, int32_t{0}, int32_t{0}, 0.9f});
  // With only a group there is no slot to read, and the hook gets -1.
  aci("sample_player_bank_select", {int32_t{0}});
  // Group 0 with a sampler name that is not global stays away from the sampler.
  aci("sample_player_slot_level", {int32_t{0}, int32_t{0}, int32_t{0}, 0.5f});
  EXPECT_EQ(got, (Strings{"sample_player_slot_level 5 v", "sample_player_slot_mute 2 -",
                          "sample_player_volume 0 v", "sample_player_bank_select -1 -"}));
}

// The region is chosen in order: a saved loop around the playhead, then a reported length, then
// four beats. Without a tempo the last two have no length to work with, so the loop is on but has
// no region.
TEST_F(Aci, LoopStartFindsItsRegion) {
  struct Case {
    const char* what;
    double bpm;  // Serato's tempo; pitch 0
    bool quantize;
    // Both are indexes and not seconds: an index i stands for 2^(i-5) beats. At 120 BPM a beat
    // lasts 0.5 s, so 6 gives two beats or 1 s, and 5 gives one beat or 0.5 s.
    std::optional<double> lenIdx, autoLen;
    bool savedLoop;  // 29.9-32.0 s in the deck's loops
    std::optional<Deck::Region> want;
  };
  const Case cases[] = {
      {"saved loop around the playhead", 120, false, {}, {}, true, Deck::Region{29.9, 32.0}},
      {"four beats by default", 120, false, {}, {}, false, Deck::Region{30.0, 32.0}},
      {"reported length index", 120, false, 6, {}, false, Deck::Region{30.0, 31.0}},
      {"auto loop length", 120, false, {}, 5, false, Deck::Region{30.0, 30.5}},
      {"snapped when quantized", 100, true, {}, {}, false, Deck::Region{30.0, 32.4}},
      {"no tempo, no region", 0, false, {}, {}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Deck& d = deck(0);
    // Starting from a blank deck keeps loops, tempo and length index of one row out of the next.
    d = Deck{};
    d.pos = c.quantize ? 30.1 : 30.0;  // 30.1 lies nearest the beat at 30.0 at 100 BPM
    d.bpm = c.bpm;
    // At 100 BPM a beat lasts 0.6 s, so 30.1 is beat 50.17 and snaps to beat 50, which is 30.0.
    // Four beats of 0.6 s then end the region at 32.4.
    d.quantize = c.quantize;
    d.loopLenIdx = c.lenIdx;
    d.loopLen = c.autoLen;
    // Saved loops are in milliseconds while regions are in seconds, hence 29900 for 29.9.
    if (c.savedLoop) d.loops.push_back(DeckLoop{2, 29900, 32000, "A"});
    d.loops.push_back(DeckLoop{1, 31000, 31000, "empty"});  // never matches: no length
    deckAci("loop", 0, 0, 1.0f);
    EXPECT_TRUE(d.loopOn);
    ASSERT_EQ(d.loopRegion.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_NEAR(d.loopRegion->s, c.want->s, 1e-9);
      EXPECT_NEAR(d.loopRegion->e, c.want->e, 1e-9);
    }
    deckAci("loop", 0, 0, 0.0f);
    EXPECT_FALSE(d.loopRegion);
  }
  // This relies on the row without a tempo being the last one, and on switching its loop off
  // logging nothing.
  EXPECT_EQ(take().back(), "дека 1 луп вкл: границы неизвестны");
}

TEST_F(Aci, LoopLogAndLengthSteps) {
  Deck& d = deck(2);
  d.bpm = 120;
  d.pos = 30;
  deckAci("loop", 2, 0, int32_t{1});
  // The log counts decks from 1, so index 2 appears as 3.
  EXPECT_EQ(take(), Strings{"дека 3 луп вкл: 30.000–32.000"});
  deckAci("loop", 2, 0, int32_t{1});  // already on: nothing moves
  EXPECT_TRUE(take().empty());

  // The first length report only records the index.
  deckAci("loop_length", 2, 0, 7.0f);
  EXPECT_EQ(d.loopRegion, (Deck::Region{30, 32}));
  // Each index step doubles or halves the length while the start stays put: 7 to 6 halves 2 s to 1
  // s, and 6 to 8 below makes it four times as long, ending at 34.
  deckAci("loop_length", 2, 0, 6.0f);
  EXPECT_EQ(d.loopRegion, (Deck::Region{30, 31}));
  deckAci("loop_length", 2, 0, 8.0f);
  EXPECT_EQ(d.loopRegion, (Deck::Region{30, 34}));
  deckAci("loop_length", 2, 0, 5000.0f);  // a wild step keeps a finite region
  EXPECT_EQ(d.loopRegion, (Deck::Region{30, 34}));
  // The index is recorded even though the region was kept.
  EXPECT_EQ(d.loopLenIdx, 5000);
}

// Shortly after a load, a "set" report only repeats a cue the file already has, so the file's
// position and colour must survive. Later the same report means a new cue, which replaces both.
TEST_F(Aci, HotCueSetWithinAndAfterTheLoadWindow) {
  Deck& d = deck(0);
  // Puts the deck in the state just after a load, with cue 2 known from the file, and throws away
  // the lines logged so far. Assigning in place keeps the reference d valid.
  auto load = [&] {
    d = Deck{};
    d.loadedAt = nowMs();
    d.pos = 12.34;
    d.bpm = 120;
    d.cueMs[2] = 5000;
    d.fileColors[2] = {1, 2, 3};
    take();
  };
  load();
  clock.advance(1s);
  deckAci("cue_point_set", 0, 2, int32_t{1});
  EXPECT_TRUE(d.fresh.empty());
  EXPECT_EQ(d.cueMs.at(2), 5000);
  EXPECT_TRUE(d.fileColors.contains(2));
  EXPECT_FALSE(d.trigSec.contains(2));
  EXPECT_EQ(take(), Strings{"дека 1 хоткью 3 поставлен"});
  deckAci("cue_point_set", 0, 2, int32_t{1});  // unchanged: no line
  EXPECT_TRUE(take().empty());

  for (bool quantize : {false, true}) {
    load();
    d.quantize = quantize;
    clock.advance(2s);
    deckAci("cue_point_set", 0, 2, 1.0f);
    EXPECT_EQ(d.fresh, std::set<int>{2});
    EXPECT_FALSE(d.cueMs.contains(2));
    EXPECT_FALSE(d.fileColors.contains(2));
    // At 120 BPM a beat lasts 0.5 s, so 12.34 is beat 24.68 and rounds to beat 25, which is 12.5.
    // Without quantize the playhead position is taken as it is.
    EXPECT_DOUBLE_EQ(d.trigSec.at(2), quantize ? 12.5 : 12.34);
    deckAci("cue_point_set", 0, 2, int32_t{0});
    EXPECT_TRUE(d.fresh.empty());
    EXPECT_FALSE(d.trigSec.contains(2));
    EXPECT_EQ(take(), (Strings{"дека 1 хоткью 3 поставлен", "дека 1 хоткью 3 удалён"}));
  }
}

TEST_F(Aci, PadPressesLabelsStemsAndLocks) {
  Deck& d = deck(1);
  // A -1 is no press: it must neither mark a track as loaded nor leave a trigger waiting.
  deckAci("cue_point", 1, 0, int32_t{-1});
  EXPECT_FALSE(d.hasTrack);
  EXPECT_EQ(d.pressed[0], 0);
  EXPECT_FALSE(d.pendingTrig);
  EXPECT_TRUE(take().empty());
  deckAci("cue_point", 1, 0, int32_t{1});
  EXPECT_TRUE(d.hasTrack);
  EXPECT_EQ(d.pressed[0], 1);
  // The trigger holds the slot and the time of the press, which equals START because the clock has
  // not been advanced.
  EXPECT_EQ(d.pendingTrig, (Deck::Trigger{0, START}));
  EXPECT_EQ(take(), Strings{"дека 2 пэд 1 нажат"});

  deckAci("cue_point_text_display", 1, 7, "Drop"s);
  deckAci("cue_point_text_display", 1, 8, "beyond"s);  // past the slots: nothing
  deckAci("slot_loop_lock", 1, 3, int32_t{1});
  deckAci("codfather_fx", 1, 1, "on"s);
  deckAci("codfather_gain", 1, 2, 0.3f);
  deckAci("codfather_gain", 1, 4, 0.3f);  // stems have four slots
  deckAci("beat_jump_step", 1, 5, int32_t{0});
  // A zero value does not select its step, so the field still says that there is none.
  EXPECT_EQ(d.jumpStep, -1);
  deckAci("beat_jump_step", 1, 40, int32_t{1});  // no slot limit
  EXPECT_EQ(d.jumpStep, 40);
  EXPECT_EQ(d.text[7], "Drop");
  EXPECT_EQ(d.loopLock, (std::array<int, 8>{0, 0, 0, 1, 0, 0, 0, 0}));
  // The text "on" counts as 1 here.
  EXPECT_EQ(d.stemFx, (std::array<double, 4>{0, 1, 0, 0}));
  EXPECT_FLOAT_EQ(d.stemGain[2], 0.3f);
  // 0.5 is the gain a stem starts with, so the report for slot 4 changed no neighbour.
  EXPECT_EQ(d.stemGain[3], 0.5);

  deckAci("codfather_st", 1, 2, int32_t{1});
  // 1.0 after an integer 1 is the same state, so only two lines are logged for three messages.
  deckAci("codfather_st", 1, 2, 1.0f);
  deckAci("codfather_st", 1, 2, int32_t{0});
  EXPECT_EQ(take(), (Strings{"дека 2 стем 3 вкл", "дека 2 стем 3 выкл"}));

  // Any group-0 name marks the deck, even without a slot.
  core->phone->clean(1);
  aci("something_new", {int32_t{0}, int32_t{1}});
  EXPECT_TRUE(core->phone->isDirty(1));
}

// A label that goes from empty to some text tells that the active loop was saved in that slot, and
// clearing the label removes the entry again.
TEST_F(Aci, LoopLabelSavesTheActiveLoop) {
  Deck& d = deck(0);
  d.loadedAt = nowMs();
  d.loopRegion = Deck::Region{30, 32};
  // Moves past the load window, so that the label counts as a new save.
  clock.advance(5s);
  deckAci("loop_text_display", 0, 3, "Loop 4"s);
  // The region in seconds is stored in milliseconds under the label's slot.
  ASSERT_EQ(d.loops, (std::vector<DeckLoop>{{3, 30000, 32000, ""}}));
  deckAci("loop_text_display", 0, 3, "Renamed"s);  // not from empty: no second entry
  EXPECT_EQ(d.loops.size(), 1u);
  deckAci("loop_text_display", 0, 3, ""s);
  EXPECT_TRUE(d.loops.empty());
  EXPECT_EQ(d.loopText[3], "");

  // Within the load window the label is the file's own loop, which the load brings.
  d.loadedAt = nowMs();
  // The region from above is still active, so only the load window keeps this from adding an
  // entry.
  deckAci("loop_text_display", 0, 4, "Saved"s);
  EXPECT_TRUE(d.loops.empty());
}

// In group 4 the second argument is the effect unit, and its values are stored on the deck with
// the same index. Unit 1 is therefore deck(1) here and FX2 in the log.
TEST_F(Aci, EffectUnits) {
  aci("effect_bank_channel_assign", {int32_t{4}, int32_t{1}, int32_t{2}, int32_t{1}});
  // The first assignment creates the whole list of seven, with zeros in the slots not yet
  // reported.
  EXPECT_EQ(deck(1).fxAssign, (std::vector<double>{0, 0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(take(), Strings{"FX2: назначение слот 2 = 1 (0 = M, 1–4 = каналы)"});
  // 5 means assigned just as 1 does, so nothing changes or is logged, and the status reply at the
  // end still shows 1.
  aci("effect_bank_channel_assign", {int32_t{4}, int32_t{1}, int32_t{2}, 5.0f});
  EXPECT_TRUE(take().empty());
  aci("effect_bank_channel_assign", {int32_t{4}, int32_t{1}, int32_t{7}, int32_t{1}});
  EXPECT_EQ(deck(1).fxAssign->size(), 7u);

  aci("effect_select", {4.0f, int32_t{0}, int32_t{3}, "Echo"s});
  aci("effect_select", {int32_t{4}, int32_t{0}, int32_t{0}, "Slot0"s});
  // Effect names count their slots from 1: slot 3 fills the third entry, and slot 0 is dropped.
  EXPECT_EQ(deck(0).fxNames, (std::vector<std::string>{"", "", "Echo"}));
  aci("effect_bank_beats_multiplier", {int32_t{4}, int32_t{0}, int32_t{0}, 0.5f});
  EXPECT_EQ(deck(0).fxBeats, 0.5);
  aci("effect_bank_beats_multiplier", {int32_t{4}, int32_t{4}, int32_t{0}, 0.5f});
  aci("effect_bank_beats_multiplier", {int32_t{4}, int32_t{2}});  // no slot
  EXPECT_FALSE(deck(2).fxBeats);
  EXPECT_EQ(core->statusJSON()["decks"]->array()->at(1)["fa"]->text(), "[0,0,1,0,0,0,0]");
}

}  // namespace
}  // namespace marovek::test
