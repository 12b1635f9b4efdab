#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tools/libwatch/Frame.h"

namespace marovek {

// A grey image cut from a frame: luma values row by row from the top.
struct Crop {
  int w = 0, h = 0;
  std::vector<uint8_t> px;

  // The lower quartile of the pixels: the background level of a dark list.
  int bg() const;
  // Content hash of the upper four bits of each pixel (wrapping 64-bit arithmetic).
  uint64_t hash() const;

  // Columns x0 up to, not including, x1 and rows y0…y1 (inclusive) of the frame; nothing when
  // the area is empty or leaves the frame.
  static std::optional<Crop> cut(const Frame& f, int x0, int x1, int y0, int y1);
};

}  // namespace marovek
