// Byte-level helpers shared by the JSON writer, parser and tolerant readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace marovek::jsdetail {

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

inline constexpr char REPLACEMENT[] = "\xEF\xBF\xBD";

// What a backslash and an ASCII letter other than "u" stand for in a JSON string: the control
// character of b, f, n, r and t, any other letter itself.
inline char escaped(unsigned char letter) {
  switch (letter) {
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return static_cast<char>(letter);
  }
}

// The decimal conversion of numbers in JSON text and in numeric strings: an optional sign,
// digits with an optional point, an optional exponent; the whole range must convert. A leading
// "+", leading zeros and a point without digits on one side are accepted.
std::optional<double> toNumber(const char* begin, const char* end);

}  // namespace marovek::jsdetail
