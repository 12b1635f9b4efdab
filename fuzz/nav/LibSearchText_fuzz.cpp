// The phone's search text as any bytes: what is typed is valid UTF-8 without a control
// character, at most 80 characters.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/core/nav/Lib.h"
#include "tools/media/Utf.h"

using namespace marovek;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string out = Lib::searchText(std::string_view(reinterpret_cast<const char*>(data), size));
  if (Utf::fromUtf8(out) != out) __builtin_trap();
  size_t chars = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const auto b = static_cast<unsigned char>(out[i]);
    if (b < 0x20 || b == 0x7F) __builtin_trap();
    if (b == 0xC2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) < 0xA0) __builtin_trap();
    chars += (b & 0xC0) != 0x80;
  }
  if (chars > 80) __builtin_trap();
  return 0;
}
