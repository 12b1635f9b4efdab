/*
 * Cuts grey rectangles out of frames and derives from their pixels a background level and a
 * content hash.
 */
#include "tools/libwatch/Crop.h"

#include <algorithm>

namespace marovek {

int Crop::bg() const {
  if (px.empty()) return 0;
  // A histogram gives the quartile without sorting a copy.
  size_t counts[256] = {};
  for (uint8_t v : px) ++counts[v];
  // Of 8 pixels, want is 2, so the third darkest value is returned.
  size_t want = px.size() / 4, seen = 0;
  for (int v = 0; v < 256; ++v) {
    seen += counts[v];
    if (seen > want) return v;
  }
  return 255;
}

uint64_t Crop::hash() const {
  uint64_t h = 5381;
  // The shift drops faint noise: 0x51 and 0x5E hash alike, while 0x5F and 0x60 still differ.
  for (uint8_t b : px) h = (h * 33) ^ static_cast<uint64_t>(b >> 4);
  return h;
}

std::optional<Crop> Crop::cut(const Frame& f, int x0, int x1, int y0, int y1) {
  // x1 is exclusive and may equal the width; y1 is inclusive and may not reach the height.
  if (!f.readable() || x0 < 0 || y0 < 0 || x1 > f.w || y1 >= f.h || x1 <= x0 || y1 < y0)
    return std::nullopt;
  Crop c;
  c.w = x1 - x0;
  c.h = y1 - y0 + 1;
  c.px.resize(static_cast<size_t>(c.w) * c.h);
  uint8_t* out = c.px.data();
  for (int y = y0; y <= y1; ++y) {
    const uint8_t* p = f.at(x0, y);
    for (int x = x0; x < x1; ++x, p += 4) *out++ = static_cast<uint8_t>(luma(p));
  }
  return c;
}

}  // namespace marovek
