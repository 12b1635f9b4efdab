#include "tools/media/Utf.h"

#include <gtest/gtest.h>

namespace marovek {
namespace {

TEST(Utf, BrokenUtf8BecomesOneReplacementPerMaximalPart) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xE0\x80", r + r},  // overlong lead: each byte on its own
      {"\xF0\x9F\x98", r},  // cut four-byte sequence: one replacement
      {"a\xF0\x9F\x98"
       "b",
       "a" + r + "b"},
      {"\xED\xA0\x80", r + r + r},  // surrogate code point
      {"\xC0\xAF", r + r},
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {std::string("\0x", 2), std::string("\0x", 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf::fromUtf8(c.in), c.out) << c.in;
}

TEST(Utf, Utf16AndSpaces) {
  EXPECT_EQ(Utf::fromUtf16(std::string("\xD8\x3D\xDE\x00", 4), true), "\xF0\x9F\x98\x80");
  EXPECT_EQ(Utf::fromUtf16(std::string("\x3D\xD8\x00\xDE", 4), false), "\xF0\x9F\x98\x80");
  EXPECT_FALSE(Utf::fromUtf16(std::string("\xD8\x3D", 2), true));          // lone high surrogate
  EXPECT_FALSE(Utf::fromUtf16(std::string("\xDE\x00\x00\x41", 4), true));  // lone low one
  EXPECT_FALSE(Utf::fromUtf16("abc", true));                               // odd length

  struct Case {
    std::string in, out;
  } trims[] = {
      {" \t120 ", "120"},
      {"\xC2\xA0"
       "120\xE2\x80\x83",
       "120"},             // no-break space, em space
      {"120\n", "120\n"},  // line breaks stay
      {"\xE3\x80\x80", ""},
      {"a b", "a b"},
  };
  for (const auto& c : trims) EXPECT_EQ(Utf::trimSpaces(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace marovek
