/*
 * Checks the sign lc returns for pairs of strings in both of its modes, and that lcKey keys order
 * the same way.
 */
#include "tools/core/library/Collation.h"

#include <gtest/gtest.h>

namespace marovek::Library {
namespace {

TEST(Collation, BaseIgnoresCaseDiacriticsAndWidth) {
  struct Case {
    std::string a, b;
    int base, plain;
  };
  const std::vector<Case> cases = {
      {"a", "A", 0, -1},
      {"\xC3\xA9", "e", 0, 1},      // é, e
      {"\xEF\xBD\x81", "a", 0, 1},  // fullwidth a
      {"abc", "ABD", -1, -1},
      {"Zebra", "apple", 1, 1},
      {"", "a", -1, -1},
      {"\xD0\xB1", "\xD0\x91", 0, -1},  // б, Б
      {"e\xCC\x81", "\xC3\xA9", 0, 0},  // decomposed and composed é
      {"same", "same", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lc(c.a, c.b, true), c.base) << c.a << " / " << c.b;
    // Swapping the arguments must flip the sign, or a sort using lc would have no consistent
    // order.
    EXPECT_EQ(lc(c.b, c.a, true), -c.base) << c.b << " / " << c.a;
    EXPECT_EQ(lc(c.a, c.b, false), c.plain) << c.a << " / " << c.b;
    // Sort keys order like the comparison.
    const int byKey = lcKey(c.a, false).compare(lcKey(c.b, false));
    // compare may return any positive or negative number, so only its sign is compared.
    EXPECT_EQ((byKey > 0) - (byKey < 0), c.plain) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace marovek::Library
