#include "tools/libwatch/ColumnLines.h"

#include <algorithm>

namespace marovek {

std::optional<std::vector<ColumnLines::Line>> ColumnLines::find(const uint8_t* gray, int w, int h,
                                                                size_t stride, int tallest) {
  std::vector<Line> out;
  if (!gray || w <= 0 || h <= 0 || stride < static_cast<size_t>(w)) return out;
  // Per pixel row: its first and last ink columns, or −1. The ground is the row's lower quartile
  // and the ink threshold the digit templates' (Digits::split), so both agree on what a glyph is.
  std::vector<int> firstInk(static_cast<size_t>(h), -1), lastInk(static_cast<size_t>(h), -1);
  std::vector<uint8_t> row(static_cast<size_t>(w));
  for (int y = 0; y < h; ++y) {
    const uint8_t* p = gray + static_cast<size_t>(y) * stride;
    row.assign(p, p + w);
    std::nth_element(row.begin(), row.begin() + w / 4, row.end());
    const int bg = row[static_cast<size_t>(w / 4)];
    const int T = bg <= 70 ? 130 : bg + 60;
    for (int x = 0; x < w; ++x)
      if (p[x] >= T) {
        if (firstInk[static_cast<size_t>(y)] < 0) firstInk[static_cast<size_t>(y)] = x;
        lastInk[static_cast<size_t>(y)] = x;
      }
  }
  for (int y = 0; y < h;) {
    if (firstInk[static_cast<size_t>(y)] < 0) {
      ++y;
      continue;
    }
    Line line{y, y, firstInk[static_cast<size_t>(y)], lastInk[static_cast<size_t>(y)]};
    while (line.y1 + 1 < h && firstInk[static_cast<size_t>(line.y1 + 1)] >= 0) {
      ++line.y1;
      line.x0 = std::min(line.x0, firstInk[static_cast<size_t>(line.y1)]);
      line.x1 = std::max(line.x1, lastInk[static_cast<size_t>(line.y1)]);
    }
    y = line.y1 + 1;
    if (line.y1 - line.y0 + 1 > tallest) return std::nullopt;
    if (line.y0 == 0 || line.y1 == h - 1) continue;
    out.push_back(line);
  }
  return out;
}

}  // namespace marovek
