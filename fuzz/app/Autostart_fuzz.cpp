// The login item's autostart entry as read back from the user's config folder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tools/app/Autostart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entry = marovek::app::Autostart::read(text);
  if (entry && entry->exec) {
    // What is read back writes back to the same arguments.
    for (const auto& arg : *entry->exec) {
      auto again = marovek::app::Autostart::splitExec(marovek::app::Autostart::quoteArgument(arg));
      if (!again || again->size() != 1 || again->front() != arg) __builtin_trap();
    }
  }
  marovek::app::Autostart::splitExec(text);
  return 0;
}
