#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace marovek {

// Valid UTF-8 out of any bytes: every ill-formed sequence becomes one U+FFFD per maximal
// invalid subpart, the way text decoders conventionally repair input.
std::string sanitizeUtf8(std::string_view in);
// True when sanitizeUtf8 would change nothing; fast on ASCII runs.
bool isValidUtf8(std::string_view in);
// The two checks behind isValidUtf8, so that tests hold them against each other: the plain
// one, always built, and the vector one where this machine has it (nothing elsewhere).
bool isValidUtf8Plain(std::string_view in);
std::optional<bool> isValidUtf8Vector(std::string_view in);

// Length of the UTF-8 sequence at p. When it is well formed, `ok` is set and the whole
// sequence is counted; otherwise the length is that of its maximal ill-formed subpart (at least
// one byte), which stands for one U+FFFD.
inline size_t utf8Seq(const unsigned char* p, const unsigned char* end, bool& ok) {
  unsigned char c = p[0];
  unsigned char lo = 0x80, hi = 0xBF;
  size_t need;
  if (c < 0x80) {
    ok = true;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    ok = false;
    return 1;
  }
  size_t i = 1;
  for (; i <= need; ++i) {
    if (p + i >= end || p[i] < lo || p[i] > hi) {
      ok = false;
      return i;
    }
    lo = 0x80;
    hi = 0xBF;
  }
  ok = true;
  return i;
}

// The code point of the sequence at i of valid UTF-8, and its length in `len`.
inline char32_t utf8At(std::string_view s, size_t i, size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  char32_t c = b & (0x3F >> (len - 1));
  for (size_t k = 1; k < len && i + k < s.size(); ++k)
    c = c << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

inline void appendUtf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Valid UTF-8 without the code points `space` accepts at either end.
template <class Space>
std::string_view trimUtf8(std::string_view s, Space space) {
  size_t begin = 0, end = s.size(), len = 0;
  while (begin < end && space(utf8At(s, begin, len))) begin += len;
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!space(utf8At(s, start, len))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// The value of one hexadecimal digit (either case), or -1 for any other character.
int hexDigit(char c);

}  // namespace marovek
