#pragma once

#include <string>
#include <string_view>

namespace marovek {

// Valid UTF-8 out of any bytes: every ill-formed sequence becomes one U+FFFD per maximal
// invalid subpart, the way text decoders conventionally repair input.
std::string sanitizeUtf8(std::string_view in);
// True when sanitizeUtf8 would change nothing; fast on ASCII runs.
bool isValidUtf8(std::string_view in);

// The value of one hexadecimal digit (either case), or -1 for any other character.
int hexDigit(char c);

}  // namespace marovek
