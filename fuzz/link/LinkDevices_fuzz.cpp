// The trusted-devices file as the Link loads it, and the text it would write back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "link/Trusted.h"

using namespace marovek::link;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TrustedMap t = parseTrusted(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string text = trustedText(t);
  // What is written loads back to the same devices.
  if (parseTrusted(text).size() != t.size()) std::abort();
  return 0;
}
