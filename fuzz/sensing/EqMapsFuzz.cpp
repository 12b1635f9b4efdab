// The reader of eq-maps.json on arbitrary text. What it reads, written out and read again,
// must give the same maps.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tools/core/sensing/EqWatch.h"

using namespace marovek;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto maps = EqWatch::parseLearned(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string text = EqWatch::learnedText(maps);
  if (EqWatch::learnedText(EqWatch::parseLearned(text)) != text) abort();
  for (const auto& [name, p] : maps)
    if (p.name != name || p.order) abort();
  return 0;
}
