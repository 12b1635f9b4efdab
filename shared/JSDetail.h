// Byte-level helpers shared by the JSON writer, parser and tolerant readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/Text.h"

namespace marovek::jsdetail {

using ::marovek::appendUtf8;
using ::marovek::utf8Seq;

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
