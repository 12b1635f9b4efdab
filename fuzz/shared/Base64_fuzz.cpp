// Base64 arrives from peers; the strict decoder must accept exactly the canonical texts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shared/Base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto raw = marovek::Base64::decode(in)) {
    if (marovek::Base64::encode(*raw) != in) std::abort();
  }
  if (marovek::Base64::decode(marovek::Base64::encode(in)) != std::string(in)) std::abort();
  return 0;
}
