#include <gtest/gtest.h>

#include <chrono>

#include "platform/VirtualClock.h"
#include "tools/core/serato/Deck.h"

namespace marovek {
namespace {

using namespace std::chrono_literals;

TEST(FileId, HashOfUtf16Units) {
  struct Case {
    std::string path;
    int id;
  };
  // Expected values worked by hand from h = (h * 31 + u) & 0x3fff, h starting at 8793.
  const Case cases[] = {
      {"", 8793},
      {"abc", 2921},
      {"a", (8793 * 31 + 'a') & 0x3fff},
      // U+00E9 is one UTF-16 unit (0xE9), not its two UTF-8 bytes.
      {"\xC3\xA9", (8793 * 31 + 0xE9) & 0x3fff},
      // U+1F600 is the surrogate pair D83D DE00.
      {"\xF0\x9F\x98\x80", (((8793 * 31 + 0xD83D) & 0x3fff) * 31 + 0xDE00) & 0x3fff},
      // A stray byte stands for U+FFFD.
      {"\xFF", (8793 * 31 + 0xFFFD) & 0x3fff},
  };
  for (const auto& c : cases) EXPECT_EQ(fileId(c.path), c.id) << c.path;
}

TEST(DeckTempo, FromBpmPitchTagAndGrid) {
  Deck d;
  EXPECT_FALSE(d.beatSec());
  EXPECT_FALSE(d.loopSec(7));
  EXPECT_EQ(d.snapBeat(1.26), 1.26);

  d.bpm = 126;
  d.pitch = 5;  // the track itself runs at 120
  EXPECT_DOUBLE_EQ(*d.beatSec(), 0.5);
  EXPECT_DOUBLE_EQ(*d.loopSec(7), 2.0);
  EXPECT_DOUBLE_EQ(*d.loopSec(5), 0.5);
  EXPECT_DOUBLE_EQ(*d.loopSec(0), 0.5 / 32);
  // An index no loop has must not give an endless length.
  EXPECT_FALSE(d.loopSec(5000));

  d.tagBpm = 100;  // tags win over Serato's tempo
  EXPECT_DOUBLE_EQ(*d.beatSec(), 0.6);

  d.grid = Grid{{{0.25, 0, 150}}};  // the grid wins over both
  EXPECT_DOUBLE_EQ(*d.beatSec(), 0.4);
  EXPECT_DOUBLE_EQ(d.snapBeat(0.5), 0.25 + 0.4);  // beat 0.625 rounds to 1
}

TEST(DeckTempo, SnapBeatHalvesAwayFromZero) {
  Deck d;
  d.bpm = 120;
  const std::pair<double, double> cases[] = {{1.26, 1.5},   {1.25, 1.5}, {1.24, 1.0},
                                             {-0.25, -0.5}, {0, 0},      {3.0, 3.0}};
  for (auto [t, want] : cases) EXPECT_DOUBLE_EQ(d.snapBeat(t), want) << t;
}

TEST(DeckPosNow, ExtrapolatesOnlyWhilePlayingAfterAReport) {
  VirtualClock clock(1'000'000);
  Deck d;
  d.pos = 10;
  d.play = 1;
  EXPECT_EQ(d.posNow(), 10);  // no report yet: posAt 0
  d.posAt = 1'000'000;
  d.pitch = 10;
  clock.advance(2s);
  EXPECT_DOUBLE_EQ(d.posNow(), 10 + 2 * 1.1);
  d.play = 0;
  EXPECT_EQ(d.posNow(), 10);
}

TEST(DeckCues, CueSecAndPadColor) {
  Deck d;
  EXPECT_FALSE(d.cueSec(1));
  d.trigSec[1] = 3.5;
  EXPECT_EQ(d.cueSec(1), 3.5);
  d.cueMs[1] = 1250;  // the file's position wins
  EXPECT_EQ(d.cueSec(1), 1.25);

  EXPECT_FALSE(d.padColor(2));  // empty slot
  d.set[2] = 1;
  EXPECT_EQ(d.padColor(2), (Rgb{0, 0, 204}));
  d.fileColors[2] = {10, 20, 30};
  EXPECT_EQ(d.padColor(2), (Rgb{10, 20, 30}));
  d.fresh.insert(2);
  EXPECT_EQ(d.padColor(2), (Rgb{0, 0, 204}));
}

TEST(DeckAci, EachNameItsField) {
  struct Case {
    const char* name;
    double Deck::*field;
    double value, stored;
  };
  const Case plain[] = {
      {"bpm", &Deck::bpm, 124.5, 124.5},
      {"pitch", &Deck::pitch, 0.0125, 1.25},
      {"pitch_range", &Deck::pitchRange, 16, 16},
      {"song_length", &Deck::length, 301, 301},
      {"keylock", &Deck::keylock, 1, 1},
      {"play", &Deck::play, 1, 1},
      {"absolute_key_shift", &Deck::keyShift, -2, -2},
      {"quantize", &Deck::quantize, 1, 1},
  };
  for (const auto& c : plain) {
    Deck d;
    d.setDeckAci(c.name, c.value);
    EXPECT_DOUBLE_EQ(d.*c.field, c.stored) << c.name;
  }
  struct OptCase {
    const char* name;
    std::optional<double> Deck::*field;
  };
  const OptCase optional[] = {{"auto_loop_length_index", &Deck::loopLen},
                              {"slip_mode", &Deck::slip},
                              {"sync", &Deck::sync},
                              {"upfader", &Deck::upfader},
                              {"crossfader", &Deck::crossfader}};
  for (const auto& c : optional) {
    Deck d;
    d.setDeckAci(c.name, 0.75);
    EXPECT_EQ(d.*c.field, 0.75) << c.name;
  }

  Deck d;
  d.setDeckAci("loop", 1);
  d.setDeckAci("Bpm", 99);
  EXPECT_FALSE(d.loopOn);
  EXPECT_EQ(d.bpm, 0);
  // A pitch too large to scale stays finite.
  d.setDeckAci("pitch", 1e308);
  EXPECT_EQ(d.pitch, 0);
}

}  // namespace
}  // namespace marovek
