// The Link's text helpers: hex, addresses, time stamps, names and their cuts.
#include "link/Text.h"

#include <gtest/gtest.h>

#include <string>

namespace marovek::link {
namespace {

TEST(LinkText, NormIpWritesAddressesOneWay) {
  // The IPv6 cases come out as eight groups of four lower-case digits without the zone after %, so
  // one address written in two ways compares equal. Only the dotted ::ffff: form turns into plain
  // IPv4; a mapped address in hex groups stays IPv6.
  const std::pair<const char*, const char*> cases[] = {
      {"::ffff:192.168.1.20", "192.168.1.20"},
      {"::ffff:c0a8:114", "0000:0000:0000:0000:0000:ffff:c0a8:0114"},
      {"FE80::1%en0", "fe80:0000:0000:0000:0000:0000:0000:0001"},
      {"FE80::1C2B:3%en0", "fe80:0000:0000:0000:0000:0000:1c2b:0003"},
      {"::1", "0000:0000:0000:0000:0000:0000:0000:0001"},
      {"192.168.1.20", "192.168.1.20"},
      {"1:2:3:4:5:6:7:8", "0001:0002:0003:0004:0005:0006:0007:0008"},
      {"::", "0000:0000:0000:0000:0000:0000:0000:0000"},
      {"", ""},
  };
  for (auto [in, out] : cases) EXPECT_EQ(normIp(in), out) << in;
}

TEST(LinkText, UnhexReadsPairsOfEitherCase) {
  EXPECT_EQ(unhex("0a1B"), std::string("\x0a\x1b"));
  // Empty text is valid and gives zero bytes, while an odd length or a character outside the hex
  // digits gives nullopt, even when the other digit of the pair is good, as in 0g.
  EXPECT_EQ(unhex(""), std::string());
  EXPECT_EQ(unhex("abc"), std::nullopt);
  EXPECT_EQ(unhex("zz"), std::nullopt);
  EXPECT_EQ(unhex("0g"), std::nullopt);
  // The explicit length 3 is needed because the bytes start with a NUL, at which a plain literal
  // would end as an empty string.
  EXPECT_EQ(hex(std::string("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(*unhex(hex("any bytes \x01\xfe")), "any bytes \x01\xfe");
  EXPECT_TRUE(isKey(std::string(64, 'A')));
  EXPECT_FALSE(isKey(std::string(63, 'a')));
  EXPECT_FALSE(isKey(std::string(64, 'g')));
  std::string r = randomHex(16);
  EXPECT_EQ(r.size(), 32u);
  EXPECT_EQ(r.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(randomHex(16), r);
}

TEST(LinkText, IsoIsUtcWithMilliseconds) {
  // The fraction of a millisecond is cut, not rounded: 1741986429999.9 stays at 09.999, where
  // rounding would carry into 21:07:10.000.
  const std::pair<double, const char*> cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1741986429123, "2025-03-14T21:07:09.123Z"},
      {1741986429999.9, "2025-03-14T21:07:09.999Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},
  };
  for (auto [ms, text] : cases) EXPECT_EQ(iso(ms), text);
  EXPECT_EQ(iso().size(), 24u);
}

// DNS-SD instance names are at most 63 bytes: the cut counts bytes and never splits a
// user-perceived character.
TEST(LinkText, ServiceNameFitsSixtyThreeBytes) {
  const std::string dot = "\xC2\xB7";                            // ·
  const std::string thumb = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";  // 👍🏽, one character
  // These are 18 bytes, as the dot takes two, so 63 - 18 = 45 are left for the name.
  const std::string head = "MAROVEK Remote " + dot + " ";
  struct Case {
    const char* what;
    std::string name;
    std::string expected;
  } cases[] = {
      {"short", "Studio", head + "Studio"},
      {"60 ASCII characters", std::string(60, 'a'), head + std::string(45, 'a')},
      {"46 ASCII characters", std::string(46, 'b'), head + std::string(45, 'b')},
      {"45 ASCII characters", std::string(45, 'c'), head + std::string(45, 'c')},
      {"middle dots",
       [&] {
         std::string s;
         for (int i = 0; i < 30; ++i) s += dot;
         return s;
       }(),
       head +
           [&] {
             std::string s;
             // 22 dots take 44 of the 45 bytes; a 23rd would need 46, so one byte stays unused.
             for (int i = 0; i < 22; ++i) s += dot;
             return s;
           }()},
      {"emoji with modifier at the edge", std::string(40, 'd') + thumb + "e",
       head + std::string(40, 'd')},
      {"emoji with modifier inside", std::string(30, 'f') + thumb + "gg",
       head + std::string(30, 'f') + thumb + "gg"},
  };
  // After 40 letters the eight-byte emoji would reach 48 bytes. Its first code point alone would
  // fit at 44, but the character goes whole, and the e after it goes too.
  for (const auto& c : cases) {
    std::string got = serviceName(c.name);
    EXPECT_EQ(got, c.expected) << c.what;
    EXPECT_LE(got.size(), 63u) << c.what;
  }
  // The 60-character example announces 62 characters.
  EXPECT_EQ(serviceName(std::string(60, 'a')).size() - 1, 62u);
}

TEST(LinkText, CutCharsCountsUserPerceivedCharacters) {
  const std::string thumb = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";
  EXPECT_EQ(cutChars("abcdef", 3), "abc");
  EXPECT_EQ(cutChars("ab", 40), "ab");
  EXPECT_EQ(cutChars(thumb + thumb + "x", 2), thumb + thumb);
  EXPECT_EQ(cutChars("e\xCC\x81xyz", 2), "e\xCC\x81x");  // e + combining acute is one
  EXPECT_EQ(cutChars("abc", 0), "");
  EXPECT_EQ(cutBytes("\xD0\x90\xD0\x91", 3), "\xD0\x90");  // never half a letter
}

TEST(LinkText, ControlsAreRemovedAndFound) {
  // Split literals such as "a\x7f" "b" keep the b out of the hex escape, which would otherwise
  // take it as a further digit. Only the control itself is removed: after ESC goes, [31m stays as
  // plain text.
  const std::pair<std::string, std::string> cases[] = {
      {"Anna", "Anna"},
      {"An\nna\r", "Anna"},
      {"\x1b[31mRed", "[31mRed"},
      {"a\x7f"
       "b",
       "ab"},
      {"c\xC2\x85"
       "d\xC2\x9F",
       "cd"},                            // C1: NEL and APC
      {"\xC2\xA0nbsp", "\xC2\xA0nbsp"},  // not a control
      {"bad\xff", "bad\xEF\xBF\xBD"},    // repaired, not passed on
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(stripControls(in), out) << in;
  EXPECT_TRUE(hasControls("id\n"));
  EXPECT_TRUE(hasControls("id\xC2\x80"));
  // C2 A0 is U+00A0, the first code point past the C1 range of U+0080 to U+009F.
  EXPECT_FALSE(hasControls("id-\xC2\xA0"));
}

TEST(LinkText, ComputerNameFromMachineInfoOrHostName) {
  EXPECT_EQ(prettyHostname("PRETTY_HOSTNAME=Studio\n"), "Studio");
  EXPECT_EQ(prettyHostname("ICON_NAME=computer\nPRETTY_HOSTNAME=\"Anna's \\\"Mac\\\"\"\n"),
            "Anna's \"Mac\"");
  EXPECT_EQ(prettyHostname("PRETTY_HOSTNAME='DJ booth'"), "DJ booth");
  EXPECT_EQ(prettyHostname("PRETTY_HOSTNAME=\n"), std::nullopt);
  EXPECT_EQ(prettyHostname("CHASSIS=laptop\n"), std::nullopt);
  // Zero-filled and one byte longer than the size passed, so a cut name still ends in NUL.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::string expected = host;
  for (size_t at; (at = expected.find(".local")) != std::string::npos;) expected.erase(at, 6);
  EXPECT_EQ(computerName("/nonexistent/machine-info"), expected);
}

}  // namespace
}  // namespace marovek::link
