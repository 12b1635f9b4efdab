/*
 * Checks that MediaProgram::writable() turns replies holding NaN or an infinity into ones JSON can
 * carry: such an id becomes null, and such a result gives way to an error text.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "tools/media/MediaProgram.h"

namespace marovek {
namespace {

// Every request gets a line JSON can carry.
TEST(MediaReply, NumbersWithoutAJsonFormAreNeverWritten) {
  const double inf = INFINITY;
  const JS ok = JS::Object{{"bpm", 128}};
  // The NaN sits inside an array inside an object, so looking at the top members alone would miss
  // it.
  const JS bad = JS::Object{{"grid", JS::Array{1.0, std::nan("")}}};
  const char* error = R"("e":"результат не записывается в JSON")";
  struct Case {
    const char* name;
    JS reply;
    std::string want;
  } cases[] = {
      {"writable", JS::Object{{"id", 1}, {"r", ok}}, R"({"id":1,"r":{"bpm":128}})"},
      {"a result without a form", JS::Object{{"id", 1}, {"r", bad}},
       std::string(R"({"id":1,)") + error + "}"},
      {"an id without a form", JS::Object{{"id", inf}, {"r", ok}},
       R"({"id":null,"r":{"bpm":128}})"},
      {"both", JS::Object{{"id", -inf}, {"r", bad}}, std::string(R"({"id":null,)") + error + "}"},
      {"test mode: no id", JS::Object{{"r", bad}}, std::string("{") + error + "}"},
  };
  for (const auto& c : cases) EXPECT_EQ(MediaProgram::writable(c.reply).text(), c.want) << c.name;
}

}  // namespace
}  // namespace marovek
