/*
 * Runs one table of OSC arguments through five readers that turn an argument into a number, a text
 * or a yes/no. Each row pairs an argument, or its absence, with the results wanted from all five,
 * so a new kind of input needs just one row. The rows pin where the readers part ways: a NaN or
 * infinity keeps its value in jsNumber, becomes 0 in num0 and reads as "null" in jsString.
 */
#include "tools/core/serato/ArgReaders.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace marovek {
namespace {

using namespace std::string_literals;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// NaN compares unequal to itself, so EXPECT_EQ could not pass on a wanted NaN.
void expectSame(double got, double want, const std::string& what) {
  if (std::isnan(want))
    EXPECT_TRUE(std::isnan(got)) << what << " gave " << got;
  else
    EXPECT_EQ(got, want) << what;
}

TEST(ArgReaders, EveryReaderOnEveryKind) {
  struct Case {
    std::optional<OSCArg> arg;
    double number, zero;
    std::string text;
    // The text "1" is not one, since only a numeric 1 counts, while the non-empty text "0" is
    // still truthy.
    bool one, truth;
  };
  const Case cases[] = {
      {std::nullopt, NaN, 0, "", false, false},
      {int32_t{0}, 0, 0, "0", false, false},
      {int32_t{1}, 1, 1, "1", true, true},
      {int32_t{-7}, -7, -7, "-7", false, true},
      {1.0f, 1, 1, "1", true, true},
      {3.0f, 3, 3, "3", false, true},
      {0.5f, 0.5, 0.5, "0.5", false, true},
      {0.0f, 0, 0, "0", false, false},
      {std::nanf(""), NaN, 0, "null", false, false},
      // Infinities never reach a stored value through num0.
      {std::numeric_limits<float>::infinity(), INF, 0, "null", false, true},
      {" 12.5\n"s, 12.5, 12.5, " 12.5\n", false, true},
      {""s, 0, 0, "", false, false},
      {"0"s, 0, 0, "0", false, true},
      {"1"s, 1, 1, "1", false, true},
      {"12abc"s, NaN, 0, "12abc", false, true},
      {"-3e2"s, -300, -300, "-3e2", false, true},
      {"nan"s, NaN, 0, "nan", false, true},
      {"1e999"s, INF, 0, "1e999", false, true},
      {"1\0002"s, NaN, 0, "1\0002"s, false, true},
      {OSCBlob{"\x01\x02"}, NaN, 0, "", false, true},
  };
  for (const auto& c : cases) {
    // An absent argument reaches the readers as a null pointer.
    const OSCArg* a = c.arg ? &*c.arg : nullptr;
    std::string what = c.arg ? "argument " + std::to_string(&c - cases) : "absent";
    expectSame(jsNumber(a), c.number, what);
    EXPECT_EQ(num0(a), c.zero) << what;
    EXPECT_EQ(jsString(a), c.text) << what;
    EXPECT_EQ(isOne(a), c.one) << what;
    EXPECT_EQ(truthy(a), c.truth) << what;
  }
}

}  // namespace
}  // namespace marovek
