// The Prepare panel through the whole system: the phone adds tracks to Serato's Prepare list and
// taps its rows; the simulator's Prepare cursor, moved by the real Bridge's MIDI, lands on each
// row tapped; with the panel hidden a tap tells the phone so.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/evening/Evening.h"
#include "tests/evening/Lists.h"

namespace marovek::test {
namespace {

using namespace std::chrono_literals;

TEST(EveningPrepare, TapsOnPrepareRowsLandOnThem) {
  Evening e;
  const std::string key(64, 'b');
  e.trust("ph-1", key);
  ASSERT_NO_FATAL_FAILURE(e.start(lists({"Big"}, 60), {"db 202"}));
  ASSERT_TRUE(e.connectPhone("ph-1", key)) << e.why();
  ASSERT_TRUE(e.openLibrary());
  ASSERT_TRUE(e.waitLib([](const JS& m) { return jsStr(m["k"]) == "crate" && jsStr(m["name"]) == "Big"; }))
      << e.why();

  // The user shows the Prepare panel; Serato's session says so.
  e.sim.send("prepare show");
  ASSERT_TRUE(e.sim.waitFor("prepare"));
  e.serato.send(OSCMessage("/Status/ACI/library_prepare_tab", {int32_t{0}, int32_t{0}, int32_t{0}, 1.0f}));
  ASSERT_TRUE(e.waitLib([](const JS& m) { return jsStr(m["k"]) == "prepopen" && jsNum(m["o"]) == 1; })) << e.why();

  // Three tracks to Prepare: each gone to on the list, then added.
  for (int n : {5, 9, 2}) {
    SCOPED_TRACE(n);
    const size_t from = e.library().size();
    ASSERT_TRUE(e.tell(GOTO_TRACK, Evening::row(n)));
    ASSERT_TRUE(e.until([&] { return e.simNum("t") == n - 1; }, 40s)) << e.why();
    ASSERT_TRUE(e.tell(ADD_PREPARE));
    ASSERT_TRUE(e.waitLib([&](const JS& m) { return jsStr(m["k"]) == "prep"; }, 30s, from)) << e.why();
  }
  ASSERT_TRUE(e.until([&] { return e.simState()["prep"]->text() == "[4,8,1]"; }, 20s)) << e.why();
  // The phone's Prepare rows count from 1, in Prepare's order.
  auto prep = e.waitLib([](const JS& m) { return jsStr(m["k"]) == "prep" && m["tr"]->array()->size() == 3; });
  ASSERT_TRUE(prep) << e.why();
  std::vector<std::string> rows;
  for (const JS& r : *(*prep)["tr"]->array()) rows.push_back(r.text());
  EXPECT_EQ(rows[0].substr(0, 16), R"([1,"Track 0005",)");
  EXPECT_EQ(rows[1].substr(0, 16), R"([2,"Track 0009",)");
  EXPECT_EQ(rows[2].substr(0, 16), R"([3,"Track 0002",)");

  // Taps on rows 1, 3 and 2: the simulator's Prepare cursor on each, the phone's "sel" too.
  for (int n : {1, 3, 2}) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(e.tell(GOTO_PREPARE, Evening::row(n)));
    ASSERT_TRUE(e.until([&] { return e.simNum("p") == n - 1; }, 40s)) << e.why();
    EXPECT_TRUE(e.waitLib([&](const JS& m) { return jsStr(m["k"]) == "prep" && jsNum(m["sel"]) == n; }, 20s))
        << e.why();
    EXPECT_EQ(e.logged("LIBRARY: Prepare #" + std::to_string(n) + " — не вышло"), 0u) << e.why();
  }

  // The panel hidden: a tap cannot land, and the phone hears so.
  e.sim.send("prepare hide");
  ASSERT_TRUE(e.sim.waitFor("prepare"));
  e.serato.send(OSCMessage("/Status/ACI/library_prepare_tab", {int32_t{0}, int32_t{0}, int32_t{0}, 0.0f}));
  ASSERT_TRUE(e.waitLib([](const JS& m) { return jsStr(m["k"]) == "prepopen" && jsNum(m["o"]) == 0; })) << e.why();
  const size_t from = e.library().size();
  ASSERT_TRUE(e.tell(GOTO_PREPARE, Evening::row(1)));
  EXPECT_TRUE(e.waitLib([](const JS& m) { return jsStr(m["k"]) == "prepclosed"; }, 60s, from)) << e.why();
  EXPECT_EQ(e.simNum("p"), 1);
}

}  // namespace
}  // namespace marovek::test
