// Synthetic frames of Serato's list for the watcher's tests: 20-px rows of dark grey with a
// text-like pattern per list row, and highlight bands in the crate panel and the track list.
#pragma once

#include <cstdint>
#include <memory>

#include "tools/libwatch/Frame.h"

namespace marovek::test {

struct Rgb {
  uint8_t r, g, b;
};
inline constexpr Rgb BAND_BLUE{45, 85, 165}, BAND_GREY{90, 90, 90};

struct FrameMaker {
  int w = 1200, h = 600;
  int pitch = 20;
  int offset = 0;  // list rows scrolled off the top (content row = visible row + offset)
  uint32_t seed = 1;

  std::shared_ptr<Frame> blank() const {
    auto f = std::make_shared<Frame>();
    f->w = w;
    f->h = h;
    f->stride = static_cast<size_t>(w) * 4;
    f->bytes.resize(f->stride * h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) set(*f, x, y, (y / pitch) % 2 ? Rgb{28, 28, 28} : Rgb{22, 22, 22});
    return f;
  }
  static void set(Frame& f, int x, int y, Rgb c) {
    uint8_t* p = &f.bytes[static_cast<size_t>(y) * f.stride + static_cast<size_t>(x) * 4];
    p[0] = c.b;
    p[1] = c.g;
    p[2] = c.r;
    p[3] = 255;
  }
  static void fill(Frame& f, int x0, int x1, int y0, int y1, Rgb c) {
    for (int y = y0; y <= y1 && y < f.h; ++y)
      for (int x = x0; x < x1 && x < f.w; ++x) set(f, x, y, c);
  }
  // A band over whole rows of one list: "c" the crate panel (left 21 %), else the track list.
  void band(Frame& f, char list, int y0, int y1, Rgb c) const {
    const int split = static_cast<int>(0.21 * w);
    fill(f, list == 'c' ? 0 : split + 1, list == 'c' ? split : w, y0, y1, c);
  }
  // Light blocks standing for each visible row's text, different for every list row.
  void text(Frame& f) const {
    for (int v = 0; v * pitch < h; ++v) {
      uint32_t r = static_cast<uint32_t>(v + offset) * 2654435761u ^ seed * 40503u;
      for (int k = 0; k < 5; ++k) {
        r = r * 1103515245u + 12345u;
        int x = static_cast<int>(0.02 * w) + static_cast<int>((r >> 8) % static_cast<uint32_t>(0.16 * w));
        int len = 6 + static_cast<int>((r >> 20) % 14);
        fill(f, x, x + len, v * pitch + 5, v * pitch + 14, {210, 210, 210});
      }
      // Two "digits" in the number column and a track-list entry, so every row has text there.
      fill(f, static_cast<int>(0.212 * w), static_cast<int>(0.212 * w) + 4, v * pitch + 5, v * pitch + 14, {210, 210, 210});
      fill(f, static_cast<int>(0.225 * w), static_cast<int>(0.225 * w) + 7, v * pitch + 5, v * pitch + 14, {210, 210, 210});
      fill(f, static_cast<int>(0.35 * w), static_cast<int>(0.35 * w) + 30 + (v + offset) % 7 * 5,
           v * pitch + 5, v * pitch + 14, {210, 210, 210});
    }
  }
  // A frame with the crate band on visible row `crateRow` and the track band on `trackRow`
  // (−1: none); `focus` 'c' or 't' makes that list's band blue, the other one grey.
  FramePtr frame(int crateRow, int trackRow, char focus = 't') const {
    auto f = blank();
    if (crateRow >= 0)
      band(*f, 'c', crateRow * pitch, crateRow * pitch + pitch - 1, focus == 'c' ? BAND_BLUE : BAND_GREY);
    if (trackRow >= 0)
      band(*f, 't', trackRow * pitch, trackRow * pitch + pitch - 1, focus == 't' ? BAND_BLUE : BAND_GREY);
    text(*f);
    return f;
  }
};

}  // namespace marovek::test
