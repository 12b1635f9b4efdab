#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace marovek {

// Text conversions for tag data; every result is valid UTF-8.
struct Utf {
  // Each invalid sequence becomes U+FFFD.
  static std::string fromUtf8(std::string_view bytes);
  static std::string fromLatin1(std::string_view bytes);
  // Empty optional when the bytes are not well-formed UTF-16.
  static std::optional<std::string> fromUtf16(std::string_view bytes, bool bigEndian);
  static std::string upperAscii(std::string s);
  static std::string lowerAscii(std::string s);
  // Trims tabs and Unicode space separators (not line breaks) from both ends.
  static std::string trimSpaces(const std::string& s);
};

}  // namespace marovek
