/*
 * Checks how the preset list, the loaded decks and the added tracks merge into one list of rows,
 * and how the title, key and deck of a path are looked up. PresetRows is built from an optional
 * list and the added tracks, and `items` gives the rows as TrackItems. A row's subtitle comes from
 * its deck and artist, or else from its preset.
 */
#include "tools/app/PresetRows.h"

#include <gtest/gtest.h>

#include <array>
#include <unordered_set>

namespace marovek::app {
namespace {

// A row as shown: path, title, subtitle.
using Shown = std::array<std::string, 3>;

std::vector<Shown> shown(const PresetRows& rows) {
  std::vector<Shown> out;
  for (const TrackItem& t : rows.items())
    out.push_back({std::string(t.file), std::string(t.title), t.subtitle()});
  return out;
}

PresetList::Item item(std::string file, std::vector<int64_t> k, int64_t c, std::string key = "") {
  return {std::move(file), std::move(k), c, std::move(key), std::nullopt};
}

TEST(PresetRows, ListRows) {
  struct Case {
    const char* name;
    std::optional<PresetList> list;
    PresetRows::Extra extra;
    std::vector<Shown> want;
  };
  // A deck without a file gives no row but keeps its number, so the next is DECK 2. A second
  // preset for the same path is left out: p.mp3 shows the first, with one note and cue 2 + 1 = 3.
  // The cue is one above the stored number even for INT64_MAX, where the sum no longer fits in 64
  // signed bits. Paths sort by code point; by UTF-16 units U+1F600 would come before U+FF5E, as
  // its lead surrogate is D83D.
  const Case cases[] = {
      {"nothing", std::nullopt, {}, {}},
      {"added tracks only, no list",
       std::nullopt,
       {{"/m/b.mp3", ""}, {"/m/a.mp3", "8A"}},
       {{"/m/a.mp3", "a", "No preset"}, {"/m/b.mp3", "b", "No preset"}}},
      {"empty deck counted, artist joined, empty title from the file",
       PresetList{{}, {{"", "", "", ""}, {"/m/x.y.flac", "", "Art", "8A"}, {"/m/z.mp3", "Zed", "", ""}}},
       {},
       {{"/m/x.y.flac", "x.y", "DECK 2 \u00B7 Art"}, {"/m/z.mp3", "Zed", "DECK 3"}}},
      {"loaded track with a preset listed once, as its deck; same track in two decks twice",
       PresetList{{item("/m/a.mp3", {1, 2}, 1)},
                  {{"/m/a.mp3", "A", "", ""}, {"/m/a.mp3", "A", "", ""}}},
       {{"/m/a.mp3", ""}},
       {{"/m/a.mp3", "A", "DECK 1"}, {"/m/a.mp3", "A", "DECK 2"}}},
      {"added track with a preset at the added place; wording has no singular",
       PresetList{{item("/m/p.mp3", {3}, 2), item("/m/q.mp3", {-1, 0, 5}, 0),
                   item("/m/p.mp3", {1, 2, 3, 4}, 7)},
                  {}},
       {{"/m/q.mp3", ""}},
       {{"/m/q.mp3", "q", "3 notes \u00B7 cue 1"}, {"/m/p.mp3", "p", "1 notes \u00B7 cue 3"}}},
      {"cue numbers at the ends of the range",
       PresetList{{item("/m/big", {}, INT64_MAX), item("/m/low", {1}, INT64_MIN),
                   item("/m/neg", {1, 2}, -5)},
                  {}},
       {},
       {{"/m/big", "big", "0 notes \u00B7 cue 9223372036854775808"},
        {"/m/low", "low", "1 notes \u00B7 cue -9223372036854775807"},
        {"/m/neg", "neg", "2 notes \u00B7 cue -4"}}},
      {"code point order: U+FF5E before U+1F600, upper before lower case",
       std::nullopt,
       {{"/\U0001F600", ""}, {"/\uFF5E", ""}, {"/b", ""}, {"/B", ""}},
       {{"/B", "B", "No preset"},
        {"/b", "b", "No preset"},
        {"/\uFF5E", "\uFF5E", "No preset"},
        {"/\U0001F600", "\U0001F600", "No preset"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PresetRows rows(c.list, c.extra);
    EXPECT_EQ(shown(rows), c.want);
  }
}

TEST(PresetRows, LookupsAndKeyText) {
  // The path /p has two presets and a deck; /d is in the decks at 1 and 3 and among the added
  // tracks. These overlaps settle which source wins.
  std::optional<PresetList> list = PresetList{
      {item("/p", {1}, 0, "5A"), item("/p", {2}, 3, "9B"), item("/np", {1}, 0, "")},
      {{"", "", "", "1A"}, {"/d", "D", "", ""}, {"/p", "", "", "11B"}, {"/d", "D", "", "7A"}}};
  PresetRows::Extra extra{{"/np", "4A"}, {"/e", "2B"}, {"/d", "3A"}};
  PresetRows rows(list, extra);
  EXPECT_EQ(rows.preset("/p")->c, 0);  // the first entry
  EXPECT_EQ(rows.preset("/x"), nullptr);
  // Decks count from 0 here, while the rows show them from 1.
  EXPECT_EQ(rows.deckOf("/p"), 2);
  EXPECT_EQ(rows.deckOf("/d"), 1);
  EXPECT_EQ(rows.deckOf(""), std::nullopt);  // an empty deck holds nothing
  EXPECT_EQ(rows.keyText("/p"), "11B");      // the deck's key first
  // The deck at 3 also holds /d, with 7A, but only the first deck with the path is asked.
  EXPECT_EQ(rows.keyText("/d"), "3A");       // first deck's key empty: no preset, the added one
  EXPECT_EQ(rows.keyText("/np"), "4A");      // preset key empty
  EXPECT_EQ(rows.keyText("/e"), "2B");
  EXPECT_EQ(rows.keyText("/gone"), "");
  EXPECT_EQ(rows.title("/p"), "p");  // deck title empty: the file name
  EXPECT_EQ(rows.title("/d"), "D");
  EXPECT_EQ(rows.title("/gone/t.mp3"), "t");

  std::optional<PresetList> none;
  PresetRows bare(none, extra);
  EXPECT_EQ(bare.keyText("/d"), "3A");
  EXPECT_EQ(bare.deckOf("/d"), std::nullopt);
}

TEST(PresetRows, FileStemDropsOnlyTheLastExtension) {
  // A dot at the start or the end of the name begins no extension, and a dot in a folder name does
  // not count.
  const std::pair<const char*, const char*> cases[] = {
      {"/m/a.tar.gz", "a.tar"}, {"/m/a", "a"},           {"/m/.hidden", ".hidden"},
      {"/m/a.", "a."},          {"/m.d/track", "track"}, {"/m/Song (Edit).mp3", "Song (Edit)"},
      {"a.mp3", "a"},           {"/", "/"},
  };
  for (auto [path, stem] : cases) EXPECT_EQ(fileStem(path), stem) << path;
}

TEST(PresetRows, TrackItemIdentity) {
  // Equal exactly when the shown texts are, whatever they were made from; equal rows hash
  // alike.
  const PresetList::Item p1 = item("/x", {1, 2}, 3), p2 = item("/y", {7, 8}, 3),
                         p3 = item("/x", {1, 2}, 4), p4 = item("/x", {1}, 3);
  // Equal texts in two strings, so comparing addresses would not do.
  const std::string a1 = "/a", a2 = "/a";
  // p1 and p2 differ in file and notes, but both read as 2 notes and cue 4, so their rows are
  // equal.
  const TrackItem rows[] = {
      {a1, "t", 0, "s"},          {a2, "t", 0, "s"},          {a1, "t", 0, "s2"},
      {a1, "t", 1, "s"},          {a1, "u", 0, "s"},          {"/b", "t", 0, "s"},
      {a1, "t", 0, ""},           {a1, "t", -1, {}, &p1},     {a2, "t", -1, {}, &p2},
      {a1, "t", -1, {}, &p3},     {a1, "t", -1, {}, &p4},     {a1, "t", -1, {}, nullptr},
      {a2, "t", -1, {}, nullptr},
  };
  std::hash<TrackItem> hash;
  for (const TrackItem& x : rows)
    for (const TrackItem& y : rows) {
      bool same = x.file == y.file && x.title == y.title && x.subtitle() == y.subtitle();
      EXPECT_EQ(x == y, same) << x.subtitle() << " / " << y.subtitle();
      if (same) {
        EXPECT_EQ(hash(x), hash(y));
      }
    }
  std::unordered_set<TrackItem> set(std::begin(rows), std::end(rows));
  // The equal pairs are rows 0 and 1, 7 and 8, 11 and 12, so 10 of the 13 remain.
  EXPECT_EQ(set.size(), std::size(rows) - 3);
  EXPECT_EQ(rows[0].id(), "/a");
}

}  // namespace
}  // namespace marovek::app
