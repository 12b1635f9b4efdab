/*
 * Builds Serato beat-grid and tempo-map blocks byte by byte and checks the marks that Serato reads
 * from them. A mark ties a time in seconds to a beat number and to the tempo from there on. The
 * table tests compare marks through marksOf, which turns a missing grid into an empty list. Later
 * tests wrap such blocks in tags to see which one Serato::grid picks, and the last checks the
 * arithmetic of hand-made Grid values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/tools/media/MediaBytes.h"
#include "tools/media/Serato.h"

namespace marovek {
namespace {

using test::B;
using test::bytes;

// The unit sets how many ticks make a beat, 7680 * unit: 0.25 gives 1920 and 0.5 gives 3840. Zero,
// negative and NaN units count as 0.25.
struct TempoEntry {
  int64_t ticks;
  double bpm;
  double unit;
};

// A count of 0 or more replaces the real number of entries, so that a block can announce entries
// it does not hold.
Bytes tempoMap(double t0, std::vector<TempoEntry> entries, int64_t count = -1) {
  B b;
  b.u8(2).u8(0).be(0, 2).f64(t0).be(count < 0 ? entries.size() : static_cast<uint64_t>(count), 4);
  for (const auto& e : entries)
    b.be(static_cast<uint64_t>(e.ticks), 8).f64(e.bpm).f64(e.unit).raw(Bytes(9, 0));
  return b;
}

// Markers: (position, beats to the next) and the terminal (position, bpm).
Bytes beatGrid(std::vector<std::pair<float, uint32_t>> markers, float terminal, float bpm) {
  B b;
  // The count includes the terminal marker. Only that one stores a tempo; for the others it is
  // derived, as 8 beats from 1 s to 5 s give 8 * 60 / 4 = 120 bpm.
  b.u8(1).u8(0).be(markers.size() + 1, 4);
  for (const auto& [p, beats] : markers) b.f32(p).be(beats, 4);
  return b.f32(terminal).f32(bpm).u8(0);
}

std::vector<Grid::Mark> marksOf(const std::optional<Grid>& g) {
  return g ? g->marks : std::vector<Grid::Mark>{};
}

TEST(SeratoGrid, BeatGridMarkers) {
  struct Case {
    const char* name;
    Bytes block;
    std::vector<Grid::Mark> marks;
  } cases[] = {
      {"two markers", beatGrid({{1.0f, 8}}, 5.0f, 120.0f), {{1.0, 0, 120}, {5.0, 8, 120}}},
      {"terminal only", beatGrid({}, 0.5f, 128.0f), {{0.5, 0, 128}}},
      {"next not later ends the grid",
       beatGrid({{1.0f, 8}, {5.0f, 4}, {5.0f, 4}}, 9.0f, 120.0f),
       {{1.0, 0, 120}}},
      {"first marker not before the next", beatGrid({{5.0f, 8}}, 1.0f, 120.0f), {}},
      {"zero beats stop", beatGrid({{1.0f, 8}, {5.0f, 0}}, 9.0f, 120.0f), {{1.0, 0, 120}}},
      {"20 bpm rejects", beatGrid({}, 0.0f, 20.0f), {}},
      {"400 bpm rejects", beatGrid({}, 0.0f, 400.0f), {}},
      {"nan position stops", beatGrid({}, std::numeric_limits<float>::quiet_NaN(), 120.0f), {}},
      {"zero count", B().u8(1).u8(0).be(0, 4).raw(Bytes(8, 0)), {}},
      {"count past the block", B().u8(1).u8(0).be(0xFFFFFFFF, 4).raw(Bytes(16, 0)), {}},
      {"wrong version", B().u8(2).u8(0).be(1, 4).f32(0).f32(120), {}},
  };
  // A bad marker ends the reading but leaves the marks before it: in the third row the step from 5
  // s to 5 s has no length, so the mark at 1 s remains alone. Both tempo limits are exclusive.
  for (const auto& c : cases) EXPECT_EQ(marksOf(Serato::readBeatGrid(c.block)), c.marks) << c.name;
}

TEST(SeratoGrid, TempoMapTimes) {
  struct Case {
    const char* name;
    Bytes block;
    std::vector<Grid::Mark> marks;
  } cases[] = {
      {"one entry", tempoMap(0.25, {{0, 128, 0.25}}), {{0.25, 0, 128}}},
      {"unit 0 means 1920 ticks", tempoMap(0, {{1920 * 4, 120, 0}}), {{0, 4, 120}}},
      {"negative unit means 1920 ticks", tempoMap(0, {{1920 * 4, 120, -1}}), {{0, 4, 120}}},
      {"nan unit means 1920 ticks", tempoMap(0, {{1920 * 4, 120, std::nan("")}}), {{0, 4, 120}}},
      {"unit 0.5 is 3840 ticks", tempoMap(0, {{3840 * 2, 120, 0.5}}), {{0, 2, 120}}},
      {"two entries", tempoMap(1, {{0, 120, 0}, {1920 * 8, 60, 0}}), {{1, 0, 120}, {5, 8, 60}}},
      {"negative beat",
       tempoMap(1, {{-1920 * 2, 120, 0}, {1920 * 2, 60, 0}}),
       {{0, -2, 120}, {2, 2, 60}}},
      {"falling beats span nothing",
       tempoMap(0, {{1920 * 4, 120, 0}, {1920 * 2, 60, 0}}),
       {{2, 4, 120}, {0, 2, 60}}},
      {"bpm out of range", tempoMap(0, {{0, 120, 0}, {1920, 400, 0}}), {}},
      {"infinite t0", tempoMap(INFINITY, {{0, 120, 0}}), {}},
      {"a unit that puts the beat past any number", tempoMap(0, {{1920, 120, 5e-324}}), {}},
      {"times past any number", tempoMap(0, {{0, 21, 0}, {INT64_MAX, 120, 1.2e-293}}), {}},
      {"zero entries", tempoMap(0, {}), {}},
      {"count past the block", tempoMap(0, {{0, 120, 0}}, 2), {}},
  };
  // The header time is that of beat 0, or of the lowest beat when all lie above 0. With beat 0 at
  // 1 s and 120 bpm, beat -2 falls at 0 s and beat 2 at 2 s. In the falling row beat 4 lies two
  // beats into the 60 bpm span that starts at beat 2, hence 2 s. One bad tempo discards the whole
  // map.
  for (const auto& c : cases) EXPECT_EQ(marksOf(Serato::readTempoMap(c.block)), c.marks) << c.name;
}

TEST(SeratoGrid, TempoMapWithManyEntriesIsReadInOnePass) {
  std::vector<TempoEntry> entries;
  for (int64_t i = 0; i < 200000; ++i) entries.push_back({i * 1920, 120, 0});
  // Adding up the earlier entries anew for each mark would take about 20 billion steps here.
  auto grid = Serato::readTempoMap(tempoMap(0, entries));
  ASSERT_TRUE(grid);
  ASSERT_EQ(grid->marks.size(), 200000u);
  EXPECT_DOUBLE_EQ(grid->marks.back().t, 199999 * 0.5);
}

TEST(SeratoGrid, FindsTheBlockInEveryWrapping) {
  Bytes block = beatGrid({}, 0.5f, 128.0f);
  Bytes titled =
      B().s("application/octet-stream").u8(0).u8(0).s("Serato BeatGrid").u8(0).raw(block);
  std::string text = "YXBwbGljYXRpb24vb2N0ZXQtc3RyZWFtAABTZXJhdG8gQmVhdEdyaWQAAQAAAAABAAAAAEMAAAAA";
  // The text above is base64 of `titled` for a terminal marker at 0 s and 128 bpm.
  struct Case {
    const char* name;
    RawTag tag;
    std::optional<double> bpm;
  } cases[] = {
      {"direct", {"GEOB", "Serato BeatGrid", block}, 128},
      {"behind the title", {"GEOB", "Serato BeatGrid", titled}, 128},
      {"base64 then title", {"----:com.serato.dj:beatgrid", "", bytes(text)}, 128},
      {"base64 without title", {"SERATO_BEATGRID", "", bytes("AQAAAAABAAAAAEMAAAAA")}, 128},
      {"word in any case", {"geob", "SERATO BEATGRID", block}, 128},
      {"no word", {"GEOB", "Serato Markers2", block}, {}},
  };
  for (const auto& c : cases) {
    Tags tags;
    tags.raw = {c.tag};
    auto g = Serato::grid(tags);
    EXPECT_EQ(g ? std::optional(g->marks[0].bpm) : std::nullopt, c.bpm) << c.name;
  }
}

TEST(SeratoGrid, TempoMapBeforeBeatGridAndBadCandidatesSkipped) {
  Tags tags;
  tags.raw = {{"GEOB", "Serato BeatGrid", beatGrid({}, 0.5f, 100.0f)},
              {"GEOB", "Serato Tempo Map", tempoMap(0, {{0, 300, 0}}, 3)},
              {"GEOB", "Serato Tempo Map", tempoMap(0, {{0, 140, 0}})}};
  // The 140 bpm map wins although the beat grid stands first in the list. The other map announces
  // three entries but holds one, so it is passed over.
  EXPECT_EQ(Serato::grid(tags)->marks[0].bpm, 140);
  tags.raw.pop_back();
  EXPECT_EQ(Serato::grid(tags)->marks[0].bpm, 100);
  tags.raw.erase(tags.raw.begin());
  EXPECT_FALSE(Serato::grid(tags));
}

TEST(GridMaths, QueriesFollowTheGoverningMark) {
  Grid one{{{0.25, 0, 128}}};
  EXPECT_DOUBLE_EQ(one.zero(), 0.25);
  EXPECT_DOUBLE_EQ(one.beat(0.25 + 60.0 / 128), 1);
  EXPECT_DOUBLE_EQ(one.beat(0), -128.0 / 60 * 0.25);  // before the first mark: extrapolated
  EXPECT_DOUBLE_EQ(one.bpm(-5), 128);
  EXPECT_DOUBLE_EQ(one.bpm(std::nan("")), 128);

  // A mark governs from its own time on: 5 s is already beat 8 at 60 bpm, while 4.5 s is beat 3.5
  // * 2 = 7 of the first mark.
  Grid two{{{1, 0, 120}, {5, 8, 60}}};
  struct Case {
    double at, beat, bpm;
  } cases[] = {{0, -2, 120}, {1, 0, 120}, {4.5, 7, 120}, {5, 8, 60}, {7, 10, 60}};
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(two.beat(c.at), c.beat) << c.at;
    EXPECT_DOUBLE_EQ(two.bpm(c.at), c.bpm) << c.at;
    EXPECT_DOUBLE_EQ(two.time(c.beat), c.at) << c.beat;
  }
  EXPECT_DOUBLE_EQ(two.zero(), 1);

  // Beats that do not rise: the last mark at or below the beat governs.
  Grid odd{{{0, 0, 60}, {10, 20, 60}, {20, 5, 120}}};
  EXPECT_DOUBLE_EQ(odd.time(6), 20.5);
  // The marks at beats 20 and 5 both qualify, and the later in the list wins: 20 + 20 * 0.5 = 30,
  // not 10 + 5 = 15.
  EXPECT_DOUBLE_EQ(odd.time(25), 30);
  EXPECT_DOUBLE_EQ(odd.time(-1), -1);
}

}  // namespace
}  // namespace marovek
