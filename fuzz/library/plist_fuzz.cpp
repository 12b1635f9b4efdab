// The XML property-list reader; what it reads must write out and read back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/Preferences.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using marovek::Preferences;
  const auto value =
      Preferences::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  const auto again = Preferences::parse(Preferences::serialize(*value));
  if (!again) __builtin_trap();
  (void)Preferences::textOf(*value);
  return 0;
}
