// The reader of jog-maps.json on arbitrary text. What it reads, written out and read again,
// must give the same maps, all within the fields' ranges.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tools/core/sensing/JogWatch.h"

using namespace marovek;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto maps = JogWatch::parseMaps(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!maps) return 0;
  for (const auto& [d, m] : *maps)
    if (d < 0 || d >= JogWatch::DECKS || m.ch < 0 || m.ch > 15 || m.cc < 0 || m.cc > 127 ||
        !std::isfinite(m.k) || !(m.k > 0))
      abort();
  if (JogWatch::parseMaps(JogWatch::mapsText(*maps)) != maps) abort();
  return 0;
}
