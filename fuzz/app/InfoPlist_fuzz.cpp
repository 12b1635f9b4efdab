// The Info.plist of a copy found in the user's folders: whatever file lies there.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tools/app/Updates.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using marovek::app::Updates;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string build = Updates::infoValue(text, "CFBundleVersion");
  Updates::infoValue(text, "CFBundleIdentifier");
  if (Updates::buildOf(build) < 0) std::abort();
  return 0;
}
