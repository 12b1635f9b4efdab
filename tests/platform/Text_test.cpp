#include "platform/Text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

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

// The vector check against the plain one, on the same bytes: sequences of every kind, whole,
// cut or ill-formed, at every length up to a few blocks and every offset from a block start.
TEST(Text, VectorAndPlainChecksAgree) {
  if (!isValidUtf8Vector("")) GTEST_SKIP() << "no vector check on this machine";
  const std::string pieces[] = {
      "a", "\x7F", "\xC2\x80", "\xDF\xBF", "\xE0\xA0\x80", "\xED\x9F\xBF", "\xEF\xBF\xBF",
      "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF",
      // ill-formed: surrogate, beyond U+10FFFF, overlong, lone continuations, bad leads
      "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC0\x80", "\xC1\xBF", "\xE0\x80\x80",
      "\xF0\x80\x80\x80", "\x80", "\xBF", "\xF5", "\xFF"};
  std::mt19937 rng(11);
  alignas(16) char raw[256];
  auto agree = [&](const std::string& s, size_t offset) {
    std::memcpy(raw + offset, s.data(), s.size());
    const std::string_view v(raw + offset, s.size());
    return *isValidUtf8Vector(v) == isValidUtf8Plain(v);
  };
  auto hex = [](const std::string& s) {
    std::string out;
    for (unsigned char c : s) out += "0123456789ABCDEF"[c >> 4], out += "0123456789ABCDEF"[c & 15];
    return out;
  };
  for (int i = 0; i < 60000; ++i) {
    std::string s;
    const size_t want = rng() % 100;
    while (s.size() < want) {
      const std::string& piece = pieces[rng() % (i % 3 ? 9 : std::size(pieces))];
      s += rng() % 8 ? piece : piece.substr(0, rng() % piece.size());  // now and then cut
    }
    ASSERT_TRUE(agree(s, static_cast<size_t>(i) % 16)) << hex(s) << " at " << i % 16;
  }
  // Every pair of bytes after ASCII runs that end just before, on and after a block edge.
  for (size_t run : {14u, 15u, 16u, 31u})
    for (int a = 0x80; a < 0x100; ++a)
      for (int b = 0; b < 0x100; ++b) {
        std::string s(run, 'x');
        s += static_cast<char>(a);
        s += static_cast<char>(b);
        ASSERT_TRUE(agree(s, 0)) << hex(s);
      }
}

}  // namespace
}  // namespace marovek
