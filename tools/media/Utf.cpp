/*
 * Turns tag bytes in UTF-8, Latin-1 or UTF-16 into UTF-8 strings and offers small helpers for
 * letter case and trimming. UTF-8 repair, code point encoding and the trimming itself are
 * delegated to platform/Text.h; UTF-16 is decoded here. The functions keep no state, so they don't
 * depend on the order of calls.
 */
#include "tools/media/Utf.h"

#include <cctype>

#include "platform/Text.h"

namespace marovek {

namespace {

const char kReplacement[] = "\xEF\xBF\xBD";

bool isSpaceSeparator(uint32_t c) {
  return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string Utf::fromUtf8(std::string_view in) { return sanitizeUtf8(in); }

std::string Utf::fromLatin1(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  // Unsigned matters: 0xE9 must reach appendUtf8 as U+00E9, not as a negative char.
  for (unsigned char c : in) appendUtf8(c, out);
  return out;
}

std::optional<std::string> Utf::fromUtf16(std::string_view in, bool bigEndian) {
  if (in.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size());
  auto unit = [&](size_t i) -> uint32_t {
    auto a = static_cast<unsigned char>(in[i]), b = static_cast<unsigned char>(in[i + 1]);
    return bigEndian ? (a << 8 | b) : (b << 8 | a);
  };
  for (size_t i = 0; i < in.size(); i += 2) {
    uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 3 >= in.size()) return std::nullopt;
      uint32_t v = unit(i + 2);
      if (v < 0xDC00 || v > 0xDFFF) return std::nullopt;
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
      appendUtf8(0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00), out);
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    } else {
      appendUtf8(u, out);
    }
  }
  return out;
}

std::string Utf::upperAscii(std::string s) {
  // Bytes of multi-byte characters lie outside a to z, so they pass unchanged.
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string Utf::lowerAscii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string Utf::trimSpaces(const std::string& s) {
  return std::string(trimUtf8(s, isSpaceSeparator));
}

}  // namespace marovek
