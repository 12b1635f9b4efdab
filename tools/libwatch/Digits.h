#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/libwatch/Crop.h"

namespace marovek {

// Learned shapes of the list's digits, which read a row number without text recognition.
// read() runs on the frames queue, learn() and forget() on the recognition queue; the lock
// makes each see the templates whole.
class Digits {
 public:
  static constexpr int gw = 6, gh = 10;
  static constexpr int MAX_PER_CHAR = 4;

  // One character's shape: ink columns and a gw × gh grid of ink amounts (0…1), row-major.
  struct Glyph {
    int w = 0;
    std::vector<float> px;
  };
  struct Template {
    char32_t ch = 0;
    int w = 0;
    std::vector<float> px;
  };

  // The glyphs of a crop, left to right; empty without ink.
  static std::vector<Glyph> split(const Crop& crop);
  // Mean absolute difference of two grids.
  static float score(const std::vector<float>& tmpl, const std::vector<float>& glyph);
  // Whether a best match of `best` with the best other character at `second` is sure enough.
  static bool accepts(float best, float second);

  // The digits of the crop from the templates, or nothing at any doubt.
  std::optional<std::string> read(const Crop& crop) const;
  // Learns the crop's glyphs as the characters of text (UTF-8) when the counts agree.
  void learn(const Crop& crop, const std::string& text);
  void forget();
  size_t size() const;
  // Counts the forgets: a reading made with the shapes of another generation may be wrong.
  uint64_t generation() const { return generation_.load(); }

 private:
  mutable std::mutex lock_;
  std::vector<Template> known_;
  std::atomic<uint64_t> generation_{0};
};

}  // namespace marovek
