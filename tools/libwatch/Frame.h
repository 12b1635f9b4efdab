#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace marovek {

// One captured picture of Serato's list: 32-bit BGRA pixels (bytes blue, green, red, alpha),
// rows `stride` bytes apart. Pixel (x, y) is the screen point (window left + x, window top +
// list top + y). Empty bytes stand for a frame whose pixels cannot be read.
struct Frame {
  int w = 0, h = 0;
  size_t stride = 0;
  std::vector<uint8_t> bytes;

  bool readable() const {
    return w > 0 && h > 0 && stride >= static_cast<size_t>(w) * 4 &&
           bytes.size() >= stride * static_cast<size_t>(h);
  }
  const uint8_t* at(int x, int y) const {
    return bytes.data() + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4;
  }
};

using FramePtr = std::shared_ptr<const Frame>;

// Brightness of a BGRA pixel, 0 to 255; every grey value of the watcher uses it.
inline int luma(const uint8_t* p) { return (29 * p[0] + 150 * p[1] + 77 * p[2]) >> 8; }

// Icon colours of a crate row: amber for a crate, blue for a smart crate.
inline bool isAmber(const uint8_t* p) {
  return p[2] > 190 && p[1] >= 91 && p[1] <= 189 && p[0] < 100;
}
inline bool isIconBlue(const uint8_t* p) { return p[0] > 190 && p[2] <= 139 && p[0] - p[2] > 70; }

// The icon class of the frame's rows y0…y1 (inclusive) over the columns 0…x1−1: 1 blue, 0
// amber, −1 undecided; `least` is the pixel count one colour needs.
inline int iconClass(const Frame& f, int x1, int y0, int y1, int least) {
  int amber = 0, blue = 0;
  for (int y = y0; y <= y1; ++y)
    for (int x = 0; x < x1; ++x) {
      const uint8_t* p = f.at(x, y);
      if (isAmber(p))
        ++amber;
      else if (isIconBlue(p))
        ++blue;
    }
  if (blue > least && 3 * amber < blue) return 1;
  if (amber > least && 3 * blue < amber) return 0;
  return -1;
}

}  // namespace marovek
