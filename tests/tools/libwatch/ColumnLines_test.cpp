#include "tools/libwatch/ColumnLines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace marovek {
namespace {

// A column drawn from text: '#' ink (bright), '.' ground (dark), '-' a lighter band's ground.
std::vector<uint8_t> draw(const std::vector<std::string>& rows) {
  std::vector<uint8_t> px;
  for (const auto& r : rows)
    for (char c : r) px.push_back(c == '#' ? 210 : c == '-' ? 80 : 24);
  return px;
}

TEST(ColumnLines, CellsAreCutWhereARowHoldsNoInkAndEdgeCutLinesAreLeftOut) {
  const std::vector<std::string> rows{
      "..#.....",  // cut by the top edge: half a number
      "........", "..#.##..", "..#..#..", "........",
      "--------",  // a highlight band: its lighter ground is no ink
      "----#---", "--------",
      ".....#..",  // cut by the bottom edge
  };
  auto px = draw(rows);
  auto lines = ColumnLines::find(px.data(), 8, 9, 8, 40);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ((*lines)[0].y0, 2);
  EXPECT_EQ((*lines)[0].y1, 3);
  EXPECT_EQ((*lines)[0].x0, 2);
  EXPECT_EQ((*lines)[0].x1, 5);
  EXPECT_EQ((*lines)[1].y0, 6);
  EXPECT_EQ((*lines)[1].x0, 4);
  EXPECT_EQ((*lines)[1].x1, 4);
}

TEST(ColumnLines, ATallerRunThanACellIsNoColumnOfCells) {
  std::vector<std::string> rows{"...."};
  for (int i = 0; i < 5; ++i) rows.push_back(".#..");
  rows.push_back("....");
  auto px = draw(rows);
  EXPECT_FALSE(ColumnLines::find(px.data(), 4, 7, 4, 4));
  EXPECT_TRUE(ColumnLines::find(px.data(), 4, 7, 4, 5));
  EXPECT_TRUE(ColumnLines::find(nullptr, 4, 7, 4, 5)->empty());
}

}  // namespace
}  // namespace marovek
