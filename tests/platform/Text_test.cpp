#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/Text.h"

namespace marovek {
namespace {

TEST(Text, RepairAndCheckAgree) {
  struct Case {
    std::string in, repaired;
  };
  const Case cases[] = {
      {"", ""},
      {"plain ascii, longer than eight bytes", "plain ascii, longer than eight bytes"},
      {"Привет — 🎵", "Привет — 🎵"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"12345678\xC3", "12345678\xEF\xBF\xBD"},            // cut at the end, after an ASCII run
      {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},                 // one U+FFFD per maximal subpart
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},             // overlong
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitizeUtf8(c.in), c.repaired) << c.in;
    EXPECT_EQ(isValidUtf8(c.in), c.in == c.repaired) << c.in;
  }
  std::mt19937 rng(3);
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    for (size_t n = rng() % 70; n > 0; --n)
      s += static_cast<char>(rng() % 3 ? 'a' + rng() % 3 : 0x80 + rng() % 0x80);
    // Well-formed letters of every length, cut or not, at every offset of the 16-byte blocks.
    if (i % 2) s.insert(rng() % (s.size() + 1), std::string("\xF0\x9F\x8E\xB5\xE2\x80\x94\xD1\x8F").substr(0, rng() % 10));
    ASSERT_EQ(isValidUtf8(s), sanitizeUtf8(s) == s);
    ASSERT_TRUE(isValidUtf8(sanitizeUtf8(s)));
  }
}

}  // namespace
}  // namespace marovek
