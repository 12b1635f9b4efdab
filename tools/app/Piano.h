// The two-octave keyboard of a pitch preset as a value: key i is the shift of i semitones
// (−12…12) from the hot cue's own note. Names, colours of the scale and the geometry the view
// draws and hit-tests with. No widgets here, so tests and fuzzers use it as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace marovek::app {

struct KeyRect {
  double x = 0, y = 0, width = 0, height = 0;
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  double midX() const { return x + width / 2; }
  // Half-open, like the drawing toolkit's rectangles: the right and bottom edges are outside.
  bool contains(double px, double py) const {
    return px >= x && px < x + width && py >= y && py < y + height;
  }
  bool operator==(const KeyRect&) const = default;
};

struct Rgb {
  int r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

class Piano {
 public:
  static constexpr int LOW = -12, HIGH = 12;  // the key shifts shown

  Piano() = default;
  Piano(std::optional<int64_t> note, std::optional<std::string_view> key);

  std::optional<int> root;  // pitch class of key 0
  bool flats = false;
  // Bit p set: pitch class p is in the track's key. Absent without a recognised key.
  std::optional<uint16_t> scale;

  std::string label(int i) const;
  std::string noteName(int pc) const;
  bool isBlack(int i) const;
  std::optional<bool> inScale(int i) const;
  KeyRect rect(int i, double width, double height) const;
  std::optional<int> key(double x, double y, double width, double height) const;

  int pitchClass(int i) const;
  double whiteCount() const;
  int whitesBefore(int i) const;

 private:
  double edge() const;
};

// The colour of hot-cue slot 0…7 (clamped).
Rgb slotColor(int64_t slot);

}  // namespace marovek::app
