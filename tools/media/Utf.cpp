#include "tools/media/Utf.h"

#include <cctype>

#include "platform/Text.h"

namespace marovek {

namespace {

void put(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

const char kReplacement[] = "\xEF\xBF\xBD";

bool isSpaceSeparator(uint32_t c) {
  return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one code point of valid UTF-8 at i; used only on text already cleaned.
uint32_t decodeAt(const std::string& s, size_t i, size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  uint32_t c = b & (0x3F >> (len - 1));
  for (size_t k = 1; k < len && i + k < s.size(); ++k) c = (c << 6) | (s[i + k] & 0x3F);
  return c;
}

}  // namespace

std::string Utf::fromUtf8(std::string_view in) { return sanitizeUtf8(in); }

std::string Utf::fromLatin1(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (unsigned char c : in) put(out, c);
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
      put(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    } else {
      put(out, u);
    }
  }
  return out;
}

std::string Utf::upperAscii(std::string s) {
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
  size_t begin = 0, end = s.size();
  while (begin < end) {
    size_t len;
    if (!isSpaceSeparator(decodeAt(s, begin, len))) break;
    begin += len;
  }
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t len;
    if (!isSpaceSeparator(decodeAt(s, start, len))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace marovek
