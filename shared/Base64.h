#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace marovek {

// Base64 of RFC 4648 with the standard alphabet and '=' padding, no line breaks.
class Base64 {
 public:
  static std::string encode(std::string_view bytes);
  // Characters the encoding of n bytes takes.
  static constexpr size_t encodedSize(size_t n) { return (n + 2) / 3 * 4; }
  // Writes the encoding to `out`, which must hold encodedSize(bytes.size()) characters.
  static void encode(std::string_view bytes, char* out);
  static std::string encode(std::span<const uint8_t> bytes) {
    return encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  // Strict: only the canonical encoding decodes (length a multiple of 4, alphabet only,
  // padding only at the end, unused bits zero). Anything else gives no value.
  static std::optional<std::string> decode(std::string_view text);
};

}  // namespace marovek
