/*
 * Feeds detect replies to Model::detectResult and checks which of the 12 pitch classes get a
 * percentage and which one is best. Odd replies are among them: notes out of range, missing or
 * non-numeric shares, and text that is not JSON.
 */
#include "tools/app/Suggestions.h"

#include <gtest/gtest.h>

#include <limits>

#include "tools/app/Model.h"

namespace marovek::app {
namespace {

TEST(Suggestions, FromDetectRepliesToButtons) {
  struct Case {
    const char* body;
    std::map<int, std::string> shown;  // pitch class → percentage, for 0…11
    std::optional<int> best;
  };
  // Halves round away from zero: 0.125 is 12.5 and shows 13%. Huge shares stop at 1000000000000%.
  // One entry that is not an object empties the whole result, and a repeated note shows its later
  // share.
  const Case cases[] = {
      {R"({"note":9,"top":[{"note":9,"p":0.62},{"note":4,"p":0.21},{"note":2,"p":0.17}]})",
       {{9, "62%"}, {4, "21%"}, {2, "17%"}},
       9},
      {R"({"top":[{"note":1,"p":0.005}]})", {{1, "1%"}}, 1},
      {R"({"top":[{"note":1,"p":0.125},{"note":2,"p":0.375}]})", {{1, "13%"}, {2, "38%"}}, 2},
      {R"({"top":[{"note":3}]})", {{3, "0%"}}, 3},
      {R"({"top":[{"note":3,"p":"x"}]})", {{3, "0%"}}, 3},
      {R"({"top":[{"note":5,"p":1e300},{"note":6,"p":-1e300}]})",
       {{5, "1000000000000%"}, {6, "-1000000000000%"}},
       5},
      {R"({"top":[{"note":1e20,"p":0.5},{"note":2.5,"p":0.5},{"note":12,"p":0.9}]})", {}, {}},
      {R"({"top":[{"note":-1,"p":0.9},{"note":0,"p":0.1}]})", {{0, "10%"}}, 0},
      {R"({"top":[{"note":4,"p":0.1},{"note":4,"p":0.3}]})", {{4, "30%"}}, 4},
      {R"({"top":[{"note":4,"p":0.1},7]})", {}, {}},
      {R"({"note":null,"top":[],"reason":"no-cue"})", {}, {}},
      {R"([1,2])", {}, {}},
      {"", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Suggestions s = Model::detectResult(c.body);
    std::map<int, std::string> shown;
    for (const auto& [note, share] : s)
      if (note >= 0 && note <= 11) shown[static_cast<int>(note)] = percentText(share);
    EXPECT_EQ(shown, c.shown);
    // Takes the unfiltered `s`, so notes outside 0…11 must not win here either: of -1 at 0.9 and 0
    // at 0.1 the best is 0.
    EXPECT_EQ(bestSuggestion(s), c.best);
  }
  EXPECT_EQ(percentText(-0.005), "-1%");
  EXPECT_EQ(percentText(std::numeric_limits<double>::quiet_NaN()), "0%");
  EXPECT_EQ(percentText(std::numeric_limits<double>::infinity()), "1000000000000%");
}

}  // namespace
}  // namespace marovek::app
