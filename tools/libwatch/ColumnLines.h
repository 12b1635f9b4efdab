#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace marovek {

// The text lines of one column of the list, found from the grey pixels alone: each row of
// text, cut apart where a full pixel row holds no ink. Lets a column of short cells be read
// cell by cell, the single characters included, instead of as one picture.
struct ColumnLines {
  struct Line {
    int y0 = 0, y1 = 0;  // ink rows, inclusive
    int x0 = 0, x1 = 0;  // first and last ink columns
  };

  // The lines of a `w` × `h` grey image (rows `stride` bytes apart), top to bottom. A pixel is
  // ink when it is clearly brighter than its own pixel row's ground (the rows' and the
  // highlight bands' greys differ). Lines cut by the image's top or bottom edge are left out:
  // half a number reads as another number. Nothing when a line is taller than `tallest` rows
  // (not a column of text cells, e.g. a divider runs through it).
  static std::optional<std::vector<Line>> find(const uint8_t* gray, int w, int h, size_t stride,
                                               int tallest);
};

}  // namespace marovek
