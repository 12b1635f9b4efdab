/*
 * Feeds hand-made bytes to the record reader and to the decoders for its payloads, with the weight
 * on short, cut and malformed input. tags() is checked for splitting one level of records, while
 * utf16, be32, flag and pathKey are checked on single values. Damaged input is expected to give a
 * shortened or replacement result, not an error.
 */
#include "tools/core/library/Records.h"

#include <gtest/gtest.h>

#include "tests/tools/core/library/LibraryTestUtil.h"

namespace marovek::Library {
namespace {

using test::rec;
using namespace std::string_literals;

struct TagsCase {
  const char* name;
  std::string bytes;
  std::vector<std::pair<std::string, std::string>> want;
};

TEST(Records, TagsReadsOneLevelAndCutsAtTheEnd) {
  // The second record has no payload, so the cases built on this also show that a length of zero
  // still yields a record.
  const std::string two = rec("abcd", "xy") + rec("efgh", "");
  // The `s` suffix keeps the zero bytes inside a literal; as a plain C string it would end at the
  // first one.
  const std::vector<TagsCase> cases = {
      {"empty", "", {}},
      {"shorter than a header", "otrk\0\0\0"s, {}},
      {"header only", "otrk\0\0\0\0"s, {{"otrk", ""}}},
      {"two records", two, {{"abcd", "xy"}, {"efgh", ""}}},
      {"trailing bytes under 8 ignored", two + "tail", {{"abcd", "xy"}, {"efgh", ""}}},
      {"payload past the end is cut and ends reading",
       rec("abcd", "xy") + "long\0\0\0\x09"
                           "abc"s,
       {{"abcd", "xy"}, {"long", "abc"}}},
      {"length near 2^32 cannot wrap",
       "huge\xff\xff\xff\xff"
       "0123456789"s,
       {{"huge", "0123456789"}}},
      {"nested payload is not opened",
       rec("otrk", rec("pfil", "ab")),
       {{"otrk", rec("pfil", "ab")}}},
      {"invalid UTF-8 tag",
       "\xff"
       "bcd\0\0\0\x01z"s,
       {{"\xEF\xBF\xBD"
         "bcd",
         "z"}}},
  };
  for (const auto& c : cases) {
    const auto got = tags(c.bytes);
    // Stops at a different count, since the loop below indexes both lists by the same position.
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].tag, c.want[i].first) << c.name;
      EXPECT_EQ(std::string(got[i].payload), c.want[i].second) << c.name;
    }
  }
}

TEST(Records, TextIntegerAndFlag) {
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"", ""},
      {"\0"s, ""},
      {"\0A\0b"s, "Ab"},
      {"\0A\0"s, "A"},                            // final odd byte ignored
      {"\x04\x1f\x04\x40"s, "\xD0\x9F\xD1\x80"},  // Пр
      {"\xD8\x3C\xDF\xA7"s, "\xF0\x9F\x8E\xA7"},  // 🎧 as a surrogate pair
      {"\xD8\x3C\0A"s,
       "\xEF\xBF\xBD"
       "A"},  // high surrogate without its low half
      {"\xDF\xA7\0A"s,
       "\xEF\xBF\xBD"
       "A"},                              // lone low surrogate
      {"\0A\xD8\x3C"s, "A\xEF\xBF\xBD"},  // high surrogate at the end
      {"\0\0"s, "\0"s},
  };
  for (const auto& [in, want] : texts) EXPECT_EQ(utf16(in), want) << testing::PrintToString(in);

  // Fewer than four bytes read as 0, and bytes after the fourth are ignored.
  EXPECT_EQ(be32(""), 0u);
  EXPECT_EQ(be32("\x01\x02\x03"), 0u);
  EXPECT_EQ(be32("\x01\x02\x03\x04\x05"), 0x01020304u);
  // Bytes of 0xff must not be sign-extended on the way to the unsigned result.
  EXPECT_EQ(be32("\xff\xff\xff\xff"), 4294967295u);

  // Only the first byte counts, and only the value 1 is true: 2 is false, as is a 1 in second
  // place.
  EXPECT_FALSE(flag(""));
  EXPECT_TRUE(flag("\x01"));
  EXPECT_TRUE(flag("\x01\x00"s));
  EXPECT_FALSE(flag("\x02"));
  EXPECT_FALSE(flag("\0\x01"s));

  // A path key keeps whole two-byte units, so an odd last byte is dropped: three bytes become two,
  // four stay.
  EXPECT_EQ(pathKey("abc"), "ab");
  EXPECT_EQ(pathKey("abcd"), "abcd");
}

}  // namespace
}  // namespace marovek::Library
