/*
 * Checks how the Wi-Fi side rewrites JSON objects so that their text has a fixed key order: fully
 * sorted, or with listed keys first, and for a list that may be absent or malformed.
 */
#include "tools/core/Wifi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/JsText.h"

namespace marovek {
namespace {

using test::parseJs;

TEST(Wifi, ToJSSortsEveryObject) {
  EXPECT_EQ(Wifi::toJS(parseJs(R"({"b":true,"a":1})")).text(), R"({"a":1,"b":true})");
  // The order is by bytes, so Z comes before z and é last. Objects nested in arrays are sorted
  // too.
  EXPECT_EQ(Wifi::toJS(parseJs(R"([{"z":{"y":1,"x":[{"q":1,"p":2}]},"é":0,"Z":0}])")).text(),
            R"([{"Z":0,"z":{"x":[{"p":2,"q":1}],"y":1},"é":0}])");
  // Of two equal keys the later value wins.
  EXPECT_EQ(Wifi::toJS(parseJs(R"({"a":1,"a":2})")).text(), R"({"a":2})");
}

TEST(Wifi, ToJSOrderedListedKeysFirstThenTheRestAscending) {
  // Listed keys that an object lacks, such as "requested" here, are skipped rather than written as
  // null.
  const std::vector<std::string_view> keys = {"id",    "name",      "trusted", "online",
                                              "asked", "requested", "seen",    "conn"};
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {R"({"conn":true,"seen":5,"asked":false,"online":true,"trusted":true,"name":"P","id":"a"})",
       R"({"id":"a","name":"P","trusted":true,"online":true,"asked":false,"seen":5,"conn":true})"},
      {R"({"x":1,"id":"a","conn":false,"b":{"d":1,"c":2}})",
       R"({"id":"a","conn":false,"b":{"c":2,"d":1},"x":1})"},
      {R"({})", R"({})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Wifi::toJSOrdered(*parseJs(c.in).object(), keys).text(), c.out) << c.in;
}

TEST(Wifi, ToJSTop) {
  struct Case {
    const char* in;  // nullptr: absent
    std::string out;
  };
  // One element that is no object, like the 3, empties the whole list instead of being left out.
  const std::vector<Case> cases = {
      {R"([{"p":0.5,"note":"A"},{"x":1,"note":"B","p":0.2}])",
       R"([{"note":"A","p":0.5},{"note":"B","p":0.2,"x":1}])"},
      {R"("A")", "[]"},
      {R"([{"note":"A"},3])", "[]"},
      {R"([])", "[]"},
      {R"(null)", "[]"},
      {nullptr, "[]"},
  };
  for (const auto& c : cases) {
    // Held in a local so that the pointer passed below stays valid during the call.
    JS v = c.in ? parseJs(c.in) : JS();
    EXPECT_EQ(Wifi::toJSTop(c.in ? &v : nullptr).text(), c.out) << (c.in ? c.in : "absent");
  }
}

}  // namespace
}  // namespace marovek
