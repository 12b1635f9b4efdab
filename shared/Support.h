#pragma once

#include <string>
#include <system_error>

namespace marovek {

// The support folder where settings and state live.
class Support {
 public:
  // MAROVEK_SUPPORT_DIR when present (used unchanged), else the home folder followed by
  // "/Library/Application Support/MAROVEK Remote". Computed once per process.
  static const std::string& dir();
  // The same rule, read from the environment now (for tests and for dir itself).
  static std::string resolve();
  // Creates dir() and its parents when missing; writers call it before writing.
  [[nodiscard]] static bool create(std::error_code* error = nullptr);
};

}  // namespace marovek
