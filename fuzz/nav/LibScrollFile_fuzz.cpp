// library-scroll.json as any bytes: the rate always lies within 0.5…6.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tools/core/nav/Lib.h"

using namespace marovek;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto s = Lib::readScroll(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!(s.rate >= 0.5 && s.rate <= 6)) __builtin_trap();
  return 0;
}
