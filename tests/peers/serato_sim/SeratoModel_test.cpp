#include "tests/peers/serato_sim/SeratoModel.h"

#include <gtest/gtest.h>

namespace marovek::sim {
namespace {

using L = SeratoModel::List;

TEST(SeratoModel, CursorsScrollIntoViewAndWheelScrollsTheList) {
  SeratoModel m = SeratoModel::defaults();
  m.setVisibleRows(5, 29);
  EXPECT_EQ(m.focus, "t");
  m.setCursor(L::Crates, 7);
  EXPECT_EQ(m.cursor(L::Crates), 7);
  EXPECT_EQ(m.top(L::Crates), 3);  // the row shows at the bottom
  m.setCursor(L::Crates, 999);
  EXPECT_EQ(m.cursor(L::Crates), static_cast<int>(m.crates.size()) - 1);
  m.setCursor(L::Crates, -1);
  EXPECT_EQ(m.cursor(L::Crates), -1);

  // Button 4 shows earlier rows, R rows a click, clamped; the cursor stays.
  m.setCursor(L::Tracks, 50);
  const int top = m.top(L::Tracks);
  EXPECT_TRUE(m.wheel(L::Tracks, -2));
  EXPECT_EQ(m.top(L::Tracks), top + 6);
  m.rowsPerClick = 1;
  EXPECT_TRUE(m.wheel(L::Tracks, 1));
  EXPECT_EQ(m.top(L::Tracks), top + 5);
  EXPECT_TRUE(m.wheel(L::Tracks, 1000));
  EXPECT_EQ(m.top(L::Tracks), 0);
  EXPECT_EQ(m.cursor(L::Tracks), 50);
  m.ignoreSyntheticWheel = true;
  EXPECT_FALSE(m.wheel(L::Tracks, -1, true));
  EXPECT_TRUE(m.wheel(L::Tracks, -1, false));
}

TEST(SeratoModel, ClicksMoveCursorAndFocusAndListsLoadFromJson) {
  SeratoModel m = SeratoModel::defaults();
  m.setVisibleRows(29, 29);
  EXPECT_EQ(m.click(L::Crates, 2), 2);
  EXPECT_EQ(m.focus, "c");
  EXPECT_EQ(m.cursor(L::Crates), 2);
  EXPECT_EQ(m.click(L::Crates, 20), -1);  // below the last crate: focus only
  EXPECT_EQ(m.cursor(L::Crates), 2);

  EXPECT_FALSE(m.load("[1, 2]"));
  ASSERT_TRUE(m.load(R"({"crates": [{"name": "Один", "smart": true}, {"name": "Two"}]})"));
  ASSERT_EQ(m.crates.size(), 2u);
  EXPECT_TRUE(m.crates[0].smart);
  EXPECT_FALSE(m.crates[1].smart);
  EXPECT_EQ(m.cursor(L::Crates), 1);  // clamped to the new list
  EXPECT_EQ(m.tracks.size(), 100u);   // not given: kept
}

// Keys as the keystroke service posts them: the search (Command+F, Command+A, typed text,
// BackSpace, Escape), arrows in each list, Tab out of the field; Prepare keeps whole-list rows.
TEST(SeratoModel, KeysSearchAndPrepare) {
  SeratoModel m = SeratoModel::defaults();
  m.setVisibleRows(29, 29);
  m.setCursor(L::Tracks, 5);
  // Typing outside the field does nothing; arrows move the focused list.
  EXPECT_FALSE(m.key("x", "x", false));
  EXPECT_TRUE(m.key("Down", "", false));
  EXPECT_EQ(m.cursor(L::Tracks), 6);

  // "find Ноч": Command+F, Command+A, then the characters (Shift-less here).
  EXPECT_TRUE(m.key("f", "f", true));
  EXPECT_EQ(m.focus, "");
  EXPECT_TRUE(m.key("a", "a", true));
  for (const char* c : {"н", "О", "ч"}) EXPECT_TRUE(m.key("Cyrillic", c, false));
  EXPECT_EQ(m.searchText(), "нОч");
  ASSERT_EQ(m.tracks.size(), 13u);  // "Ночной город N": every 8th of 100
  EXPECT_EQ(m.tracks[1].title, "Ночной город 2");
  EXPECT_EQ(m.cursor(L::Tracks), 0);
  EXPECT_EQ(m.wholeRow(1), 9);
  EXPECT_EQ(m.unfiltered().size(), 100u);
  // Command+A then new text replaces it; the artist matches too, any case.
  EXPECT_TRUE(m.key("a", "a", true));
  for (const char* c : {"к", "Z"}) m.key("x", c, false);
  EXPECT_EQ(m.searchText(), "кZ");
  EXPECT_EQ(m.tracks.size(), 0u);
  EXPECT_TRUE(m.key("BackSpace", "", false));
  EXPECT_EQ(m.searchText(), "к");
  EXPECT_EQ(m.tracks.size(), 33u);  // artists "Кино" and "Зорька", no title with a к
  EXPECT_TRUE(m.key("BackSpace", "", false));
  EXPECT_EQ(m.tracks.size(), 100u);
  m.key("v", "V", false);
  // Down from the field moves the shown list; Tab leaves for the track list.
  EXPECT_TRUE(m.key("Down", "", false));
  EXPECT_EQ(m.cursor(L::Tracks), 1);
  EXPECT_TRUE(m.key("Tab", "", false));
  EXPECT_EQ(m.focus, "t");
  EXPECT_EQ(m.searchText(), "V");

  // Note 62 adds the cursor's track: a row of the whole list, once.
  const int row = m.wholeRow(m.cursor(L::Tracks));
  EXPECT_EQ(m.tracks[1].artist, m.unfiltered()[static_cast<size_t>(row)].artist);
  m.midi({0x9C, 62, 127}, 0);
  m.midi({0x9C, 62, 127}, 100);
  EXPECT_EQ(m.prepare, std::vector<int>{row});
  EXPECT_EQ(m.prepareCursor, 0);

  // Escape in the field clears the search and leaves it.
  m.key("f", "f", true);
  EXPECT_TRUE(m.key("Escape", "", false));
  EXPECT_EQ(m.focus, "t");
  EXPECT_EQ(m.searchText(), "");
  EXPECT_EQ(m.tracks.size(), 100u);
  EXPECT_TRUE(m.unfiltered().empty());

  // Arrows in Prepare move its cursor, clamped.
  m.setCursor(L::Tracks, 40);
  m.midi({0x9C, 62, 127}, 200);
  m.showPrepare(true);
  EXPECT_TRUE(m.key("Down", "", false));
  EXPECT_TRUE(m.key("Down", "", false));
  EXPECT_EQ(m.prepareCursor, 1);
  EXPECT_EQ(m.prepare, (std::vector<int>{row, 40}));
  EXPECT_EQ(m.cursor(L::Tracks), 40);
}

}  // namespace
}  // namespace marovek::sim
