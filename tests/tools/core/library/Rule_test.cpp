/*
 * Runs rules against sample tracks and checks the date and number readers directly. ruleTest turns
 * a rule into an optional callable: when it holds a value, calling it on a track gives the yes or
 * no, and an empty optional means the rule cannot be evaluated. The first test covers the answers,
 * the second the rules that must give no callable. The last one pins ruleDate and wholeNumber on
 * inputs that are awkward to reach through a rule, such as carried dates and numbers too large for
 * a double.
 */
#include "tools/core/library/Rule.h"

#include <gtest/gtest.h>

#include <cmath>

namespace marovek::Library {
namespace {

// Only the genre has no default, so a case about another field passes {} for it, which leaves the
// genre absent rather than empty. The difference matters: an absent BPM and an empty one are
// separate cases below.
DBTrack track(std::optional<std::string> genre, std::optional<std::string> bpm = std::nullopt,
              std::optional<std::string> year = std::nullopt,
              std::optional<uint32_t> add = std::nullopt,
              std::optional<std::string> key = std::nullopt) {
  DBTrack d;
  d.path = "x.mp3";
  d.g = std::move(genre);
  d.b = std::move(bpm);
  d.y = std::move(year);
  d.add = add;
  d.k = std::move(key);
  return d;
}

// Both "1/15/24" and "13/15/23" come to this second, so adding 1 gives the earliest time that
// counts as after them.
constexpr uint32_t kJan15 = 1705276800;  // 2024-01-15 00:00:00 UTC

TEST(Rule, FieldsAndConditions) {
  // A rule's braces hold the condition, the field number, the number to compare with and the text
  // to compare with. The _uint conditions use the number, the _str and _time ones the text.
  struct Case {
    const char* name;
    Rule rule;
    DBTrack track;
    bool want;
  };
  // An absent field acts as empty text for the contains and is-not conditions, but it has no
  // number, so "at least 0" fails on it.
  const DBTrack none = track(std::nullopt);
  // Numbers are rounded before they are compared: "124.5" becomes 125 and passes "at least 125",
  // while "128.5" becomes 129 and fails "at most 128". The date condition looks at the time added
  // whichever supported field the rule names, which is why fields 9 and 15 both appear with it.
  const std::vector<Case> cases = {
      {"contains, any case", {"cond_con_str", 9, 0, "house"}, track("Deep HOUSE"), true},
      {"contains, Unicode case", {"cond_con_str", 9, 0, "ДИП"}, track("дип хаус"), true},
      {"contains, absent field", {"cond_con_str", 9, 0, "house"}, none, false},
      {"empty value is in every field", {"cond_con_str", 9, 0, std::nullopt}, none, true},
      {"does not contain", {"cond_dnc_str", 9, 0, "house"}, track("Techno"), true},
      {"does not contain, contained", {"cond_dnc_str", 9, 0, "HOUSE"}, track("house"), false},
      {"does not contain, absent", {"cond_dnc_str", 9, 0, "house"}, none, true},
      {"is not", {"cond_isn_str", 9, 0, "House"}, track("house"), false},
      {"is not, differs", {"cond_isn_str", 9, 0, "House"}, track("Deep House"), true},
      {"is not, absent vs empty value", {"cond_isn_str", 9, 0, std::nullopt}, none, false},
      {"at least, rounded up", {"cond_greq_uint", 15, 125, {}}, track({}, "124.6"), true},
      {"at least, rounded down", {"cond_greq_uint", 15, 125, {}}, track({}, "124.4"), false},
      {"at least, half away from zero", {"cond_greq_uint", 15, 125, {}}, track({}, "124.5"), true},
      {"at least, no BPM", {"cond_greq_uint", 15, 0, {}}, track({}, std::nullopt), false},
      {"at least, empty BPM", {"cond_greq_uint", 15, 0, {}}, track({}, ""), false},
      {"at least, prefix and spaces",
       {"cond_greq_uint", 15, 120, {}},
       track({}, " \t120bpm "),
       true},
      {"at least, not a number", {"cond_greq_uint", 15, 0, {}}, track({}, "1.2.3"), false},
      {"at least, exponent", {"cond_greq_uint", 15, 100, {}}, track({}, "1.2e2"), true},
      {"at least, plus sign", {"cond_greq_uint", 15, 5, {}}, track({}, "+5"), true},
      {"at least, plus minus", {"cond_greq_uint", 15, 0, {}}, track({}, "+-5"), false},
      {"at least, huge", {"cond_greq_uint", 15, 4294967295u, {}}, track({}, "1e999"), true},
      {"at most", {"cond_lseq_uint", 15, 128, {}}, track({}, "128.4"), true},
      {"at most, above", {"cond_lseq_uint", 15, 128, {}}, track({}, "128.5"), false},
      {"at most, negative", {"cond_lseq_uint", 15, 0, {}}, track({}, "-3"), true},
      {"year", {"cond_greq_uint", 23, 2000, {}}, track({}, {}, "2001"), true},
      {"year as text", {"cond_con_str", 23, 0, "199"}, track({}, {}, "1995"), true},
      {"date added as digits", {"cond_con_str", 25, 0, "1705"}, track({}, {}, {}, kJan15), true},
      {"date added, number", {"cond_lseq_uint", 25, kJan15, {}}, track({}, {}, {}, kJan15), true},
      {"date added absent", {"cond_isn_str", 25, 0, ""}, none, false},
      {"key in Camelot form", {"cond_con_str", 51, 0, "8a"}, track({}, {}, {}, {}, "Amin"), true},
      {"key, Open Key stays", {"cond_isn_str", 51, 0, "8A"}, track({}, {}, {}, {}, "1m"), true},
      {"key absent", {"cond_con_str", 51, 0, "8A"}, none, false},
      {"before, plain order", {"cond_bef_str", 9, 0, "b"}, track("a"), true},
      {"before, case matters", {"cond_bef_str", 9, 0, "a"}, track("B"), true},
      {"before, equal", {"cond_bef_str", 9, 0, "a"}, track("a"), false},
      {"before, empty field", {"cond_bef_str", 9, 0, "a"}, track(""), false},
      {"before, composed forms", {"cond_bef_str", 9, 0, "\xC3\xA9"}, track("e\xCC\x81"), false},
      {"before, composed forms 2",
       {"cond_bef_str", 9, 0, "\xC3\xA9z"},
       track("e\xCC\x81"
             "a"),
       true},
      {"after date", {"cond_aft_time", 9, 0, "1/15/24"}, track({}, {}, {}, kJan15 + 1), true},
      {"after date, equal", {"cond_aft_time", 9, 0, "1/15/24"}, track({}, {}, {}, kJan15), false},
      {"after date, empty pieces dropped",
       {"cond_aft_time", 15, 0, "/1//15/24/"},
       track({}, {}, {}, kJan15 + 1),
       true},
      {"after date, month carries",
       {"cond_aft_time", 9, 0, "13/15/23"},
       track({}, {}, {}, kJan15 + 1),
       true},
      {"after date, no add", {"cond_aft_time", 9, 0, "1/15/24"}, none, false},
      {"after date, pieces that do not read are 0",
       {"cond_aft_time", 9, 0, "x/1/0"},
       track({}, {}, {}, 946684800 - 2678400 + 1),
       true},  // month 0 of 2000 is December 1999
  };
  for (const auto& c : cases) {
    const auto test = ruleTest(c.rule);
    // Must stop the test here, because the next line dereferences the optional.
    ASSERT_TRUE(test.has_value()) << c.name;
    EXPECT_EQ((*test)(c.track), c.want) << c.name;
  }
}

// A rule is refused for an unknown field or condition, for a date without exactly three pieces,
// and for a year too far out. Field 8 is refused even with a date condition, which does not read
// the named field.
TEST(Rule, Unsupported) {
  const std::vector<Rule> rules = {
      {"cond_con_str", 8, 0, "x"},
      {"cond_con_str", 0, 0, "x"},
      {"cond_xxx", 9, 0, "x"},
      {"", 9, 0, "x"},
      {"cond_aft_time", 9, 0, "1/15"},
      {"cond_aft_time", 9, 0, "1/2/3/4"},
      {"cond_aft_time", 9, 0, std::nullopt},
      {"cond_aft_time", 8, 0, "1/15/24"},
      {"cond_aft_time", 9, 0, "1/1/200000000"},
  };
  for (const auto& r : rules) EXPECT_FALSE(ruleTest(r).has_value()) << r.c << " " << r.k;
}

TEST(Rule, DatesAndNumbers) {
  EXPECT_EQ(ruleDate("6/15/23"), 1686787200);
  // Serato writes four-digit years; below 100 a year counts from 2000.
  EXPECT_EQ(ruleDate("5/18/2020"), 1589760000);
  EXPECT_EQ(ruleDate("1/1/99"), 4070908800);
  // 100 is the first year taken as written, so the result lies far before 1970 and is negative.
  EXPECT_EQ(ruleDate("1/1/100"), -59011459200);
  // 2024 is a leap year, so day 30 is one past the end of February.
  EXPECT_EQ(ruleDate("2/30/24"), 1709251200);      // carried over to 1 March 2024
  // Month 0 is December of the year before, so month -1 is November.
  EXPECT_EQ(ruleDate("-1/1/0"), 941414400);        // November 1999
  EXPECT_EQ(ruleDate("1/1/-2000"), -62167219200);  // year 0
  // Large pieces still give a date here; compare the year 200000000 refused in the test above.
  EXPECT_EQ(ruleDate("99999999/99999999/99999999").has_value(), true);
  EXPECT_EQ(ruleDate("1/1/99999999999999999999"), 946684800);  // a piece that does not read is 0
  EXPECT_EQ(wholeNumber(std::nullopt), std::nullopt);
  EXPECT_EQ(wholeNumber("."), std::nullopt);
  EXPECT_EQ(wholeNumber(".5"), 1);
  // Halves round away from zero on both sides, so -0.5 gives -1 and not 0.
  EXPECT_EQ(wholeNumber("-0.5"), -1);
  EXPECT_EQ(wholeNumber("5."), 5);
  // An exponent mark without digits spoils the number, although other trailing text, as in
  // "120bpm", is ignored.
  EXPECT_EQ(wholeNumber("1e"), std::nullopt);
  EXPECT_EQ(wholeNumber("\n5"), std::nullopt);  // only spaces and tabs are trimmed
  // A number beyond a double's range reads as infinity instead of as no number, which is how
  // "1e999" passes "at least" above.
  EXPECT_TRUE(std::isinf(*wholeNumber("-1e400")));
}

}  // namespace
}  // namespace marovek::Library
