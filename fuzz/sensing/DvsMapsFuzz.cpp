// The reader of dvs-maps.json on arbitrary text: the first line names the device, the rest is
// the file. Every assignment it reads names a deck 0…3 and a pair that fits an int.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tools/core/sensing/TimecodeWatch.h"

using namespace marovek;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string device(in.substr(0, nl == std::string_view::npos ? 0 : nl));
  const auto maps = TimecodeWatch::parseMaps(nl == std::string_view::npos ? in : in.substr(nl + 1),
                                             device);
  if (!maps) return 0;
  for (const auto& [d, p] : *maps)
    if (d < 0 || d >= TimecodeWatch::DECKS || p < 0) abort();
  return 0;
}
