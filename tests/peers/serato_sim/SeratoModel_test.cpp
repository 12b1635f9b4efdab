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

}  // namespace
}  // namespace marovek::sim
