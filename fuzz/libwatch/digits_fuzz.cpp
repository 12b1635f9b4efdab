// Digit templates on arbitrary crops: the first two bytes give the width and height, the rest
// the pixels. A crop is learned as the digits it reads or as "0"…; reads never crash.
#include <cstdint>
#include <cstdlib>

#include "tools/libwatch/Digits.h"

using namespace marovek;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Crop c;
  c.w = 1 + data[0] % 64;
  c.h = 1 + data[1] % 32;
  c.px.resize(static_cast<size_t>(c.w) * c.h);
  for (size_t i = 0; i < c.px.size(); ++i) c.px[i] = size > 2 ? data[2 + i % (size - 2)] : 0;
  static Digits digits;
  auto glyphs = Digits::split(c);
  for (const auto& g : glyphs) {
    if (g.px.size() != 60) std::abort();
    for (float v : g.px)
      if (!(v >= 0 && v <= 1.0001f)) std::abort();
  }
  auto read = digits.read(c);
  if (read && (read->empty() || read->size() > 4)) std::abort();
  std::string text(glyphs.size(), '0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('0' + (data[i % size] % 10));
  digits.learn(c, text);
  if (digits.size() > 40) digits.forget();  // 10 digits × 4 shapes at most
  return 0;
}
