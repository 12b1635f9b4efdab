// The scan for the header of a sample crate, on any bytes: it ends, and what it gives is a
// prefix of the file that a track record or the end of the file follows.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tools/core/host/History.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto end = marovek::History::headerEnd(in);
  if (!end) return 0;
  if (*end < 1 || *end > size) __builtin_trap();
  if (*end + 8 <= size && in.substr(*end, 4) != "otrk") __builtin_trap();
  return 0;
}
