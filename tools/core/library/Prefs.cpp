/*
 * Looks a preference up in the override map if one is set, otherwise in Serato's own domain.
 */
#include "tools/core/library/Prefs.h"

#include "platform/Preferences.h"

namespace marovek::Library {

std::optional<std::map<std::string, std::string, std::less<>>>& prefOverride() {
  static std::optional<std::map<std::string, std::string, std::less<>>> over;
  return over;
}

std::optional<std::string> pref(std::string_view key) {
  // No fallback for a missing key, so results don't depend on the machine's settings.
  if (const auto& over = prefOverride()) {
    const auto it = over->find(key);
    if (it == over->end()) return std::nullopt;
    return it->second;
  }
  return Preferences("com.serato.seratodj").text(key);
}

}  // namespace marovek::Library
