// Serato 5 writing its database while the phone moves its cursor: a track 300 rows down, a crate,
// a favourite, the Stems list, a track in a crate of its own tracks, a parent crate expanded and
// collapsed, with a history list active all along; and Serato's own search shown on the phone.
#include <gtest/gtest.h>

#include "tests/evening/Evening.h"
#include "tests/evening/Lists.h"
#include "tools/core/library/SeratoDB.h"

namespace marovek::test {
namespace {

using namespace std::chrono_literals;

TEST(EveningDatabase, MovesTheDatabaseFollows) {
  Evening e;
  const std::string key(64, 'e');
  e.trust("ph-1", key);
  // The panel: the favourite "Big", Serato's special rows, then the crates, "Disco" a parent.
  const std::string panel =
      lists({JS(JS::Object{{"name", "Big"}, {"fav", true}}), "All", "iTunes", "Stems", "Big", "Disco",
             JS(JS::Object{{"name", "Funk"}, {"depth", 1}}), "Zed"},
            400, true);
  ASSERT_NO_FATAL_FAILURE(e.start(panel, {"cursor c 4", "db 203"}, true, "5.1.2"));
  ASSERT_TRUE(e.connectPhone("ph-1", key)) << e.why();
  ASSERT_TRUE(e.openLibrary());
  ASSERT_TRUE(e.waitLib([](const JS& m) { return is(m, "crate") && jsStr(m["name"]) == "Big"; })) << e.why();
  // The phone's panel as the database gives it.
  auto crates = e.waitLib([](const JS& m) { return is(m, "crates") && m["list"]->array()->size() == 8; });
  ASSERT_TRUE(crates) << e.why();
  std::vector<std::string> names;
  for (const JS& r : *(*crates)["list"]->array()) names.push_back(jsStr((*r.array())[0]));
  EXPECT_EQ(names, (std::vector<std::string>{"Big", "All", "iTunes", "Stems", "Big", "Disco", "Funk", "Zed"}));

  // A track 300 rows below the cursor: the knob, learning Serato's acceleration on the way.
  e.sim.send("cursor t 9");
  ASSERT_TRUE(e.waitLib([](const JS& m) { return is(m, "cur") && jsNum(m["n"]) == 10; })) << e.why();
  ASSERT_TRUE(e.tell(GOTO_TRACK, Evening::row(310)));
  ASSERT_TRUE(e.until([&] { return e.simNum("t") == 309; }, 60s)) << e.why();
  EXPECT_TRUE(e.waitLib([](const JS& m) { return is(m, "cur") && jsNum(m["n"]) == 310; })) << e.why();

  // Crates by their panel rows (the phone's full list): the database shows each list.
  const struct {
    int row;           // in the phone's panel
    int simRow;        // the simulator's shown row
    const char* name;  // the list the phone is shown
  } moves[] = {{7, 6, "Zed"}, {0, 0, "Big"}, {3, 3, nullptr}, {5, 5, "Disco"}};
  for (const auto& m : moves) {
    SCOPED_TRACE(m.row);
    const size_t from = e.library().size();
    ASSERT_TRUE(e.tell(GOTO_CRATE, Evening::row(m.row)));
    ASSERT_TRUE(e.until([&] { return e.simNum("c") == m.simRow; }, 60s)) << e.why();
    EXPECT_TRUE(e.waitLib([&](const JS& x) { return is(x, "sel") && jsNum(x["i"]) == m.row; }, 20s, from))
        << e.why();
    if (m.name) {
      EXPECT_TRUE(e.waitLib([&](const JS& x) { return is(x, "crate") && jsStr(x["name"]) == m.name; }, 20s, from))
          << e.why();
    }
  }
  // The history list, active throughout, never became the list shown.
  EXPECT_EQ(e.logged("list_history"), 0u) << e.why();

  // "Disco" holds its own tracks: the phone is shown them, and its last one is gone to from
  // the list's own cursor.
  const JS disco = e.simState();
  const int rows = static_cast<int>(jsNum(disco["rows"]));
  ASSERT_GT(rows, 200);
  ASSERT_NE(rows, 400);
  EXPECT_TRUE(e.waitLib([&](const JS& m) {
    return is(m, "crate") && jsStr(m["name"]) == "Disco" && jsNum(m["cnt"]) == rows;
  })) << e.why();
  EXPECT_TRUE(e.waitLib([&](const JS& m) {
    return is(m, "tracks") && m["tr"] && m["tr"]->array() &&
           jsStr((*(*m["tr"]->array())[0].array())[1]) == jsStr(disco["first"]);
  })) << e.why();
  const size_t from = e.library().size();
  ASSERT_TRUE(e.tell(GOTO_TRACK, Evening::row(rows)));
  ASSERT_TRUE(e.until([&] { return e.simNum("t") == rows - 1; }, 60s)) << e.why();
  EXPECT_TRUE(
      e.waitLib([&](const JS& m) { return is(m, "cur") && jsNum(m["n"]) == rows; }, 30s, from))
      << e.why();

  auto db = SeratoDB::init(e.home() + "/Library/Application Support/Serato/Library/master.sqlite");
  ASSERT_TRUE(db);
  // "Disco" expanded from the phone, then collapsed: the simulator's tree follows, and so does
  // the phone's panel.
  for (bool open : {true, false}) {
    SCOPED_TRACE(open);
    const size_t from = e.library().size();
    ASSERT_TRUE(e.tell(TOGGLE_CRATE, Evening::row(5)));
    ASSERT_TRUE(e.core.waitFor(std::string("LIBRARY: «Disco» ") + (open ? "развёрнут" : "свёрнут"), 60s)) << e.why();
    ASSERT_TRUE(e.until([&] {
      for (const auto& c : db->panel())
        if (c.name == "Disco") return c.expanded == open;
      return false;
    }, 20s)) << e.why();
    EXPECT_TRUE(e.waitLib(
        [&](const JS& x) { return is(x, "crates") && jsNum((*x["list"]->array())[5].array()->at(4)) == (open ? 1 : 0); },
        20s, from))
        << e.why();
  }

  // Serato's own search: the phone is shown its text and the rows it leaves of the crate open.
  const size_t searchFrom = e.library().size();
  e.sim.send("search Track 01");
  const auto searched = e.sim.waitFor("search");
  ASSERT_TRUE(searched) << e.why();
  const int found = static_cast<int>(jsNum((*searched)["rows"]));
  EXPECT_GT(found, 0);
  EXPECT_TRUE(e.waitLib([](const JS& m) { return is(m, "sq") && jsStr(m["q"]) == "Track 01"; })) << e.why();
  EXPECT_TRUE(e.waitLib([&](const JS& m) { return is(m, "crate") && jsNum(m["cnt"]) == found; },
                        30s, searchFrom))
      << e.why();
  e.sim.send("search");
  EXPECT_TRUE(e.waitLib([](const JS& m) { return is(m, "sq") && jsStr(m["q"]).empty(); })) << e.why();
}

}  // namespace
}  // namespace marovek::test
