// Serato without a database: the real screen watcher reads the simulator's window (pixels,
// through capture and text recognition) and the navigator moves the cursor by what it reads:
// a track 300 rows down by the knob, one the knob cannot reach by clicks and the wheel, a crate
// and a track among its own tracks, a parent crate expanded and collapsed, and a search typed and
// left; and on a panel of 360 crates, a crate the DJ expanded in Serato itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "tests/evening/Evening.h"
#include "tests/evening/Lists.h"

namespace marovek::test {
namespace {

using namespace std::chrono_literals;

constexpr int TRACKS = 400;

TEST(EveningWatcher, TheWatcherReadsTheWindowAndTheCursorLands) {
  Evening e;
  const std::string key(64, 'f');
  e.trust("ph-1", key);
  const std::string panel = lists({"All", "iTunes", "Stems", "Big", "Disco", JS(JS::Object{{"name", "Funk"}, {"depth", 1}}), "Zed"},
                                  TRACKS);
  // Serato's crate files, each crate holding its own tracks, written by the simulator.
  ASSERT_NO_FATAL_FAILURE(e.start(panel, {"files", "cursor c 3", "cursor t 8"}));
  ASSERT_TRUE(e.connectPhone("ph-1", key)) << e.why();
  ASSERT_TRUE(e.openLibrary());
  // The real watcher, started by the core, reads the crate row and the track's "#".
  ASSERT_TRUE(e.core.waitFor("LIBRARY: смотритель запущен ", 30s)) << e.why();
  ASSERT_TRUE(e.waitLib([](const JS& m) { return is(m, "crate") && jsStr(m["name"]) == "Big"; }, 90s)) << e.why();
  // The track rows are matched once the crate is read; the watcher tells a row it sees change.
  e.sim.send("cursor t 9");
  ASSERT_TRUE(e.waitLib([](const JS& m) { return is(m, "cur") && jsNum(m["n"]) == 10; }, 90s)) << e.why();

  // 300 rows down: the knob.
  ASSERT_TRUE(e.tell(GOTO_TRACK, Evening::row(310)));
  ASSERT_TRUE(e.until([&] { return e.simNum("t") == 309; }, 90s)) << e.why();
  EXPECT_TRUE(e.waitLib([](const JS& m) { return is(m, "cur") && jsNum(m["n"]) == 310; }, 60s)) << e.why();

  // A main controller takes the knob: the track is reached by the wheel and a click.
  e.sim.send("ignore knob 1");
  ASSERT_TRUE(e.tell(GOTO_TRACK, Evening::row(40)));
  ASSERT_TRUE(e.until([&] { return e.simNum("t") == 39; }, 120s)) << e.why();
  EXPECT_TRUE(e.waitLib([](const JS& m) { return is(m, "cur") && jsNum(m["n"]) == 40; }, 60s)) << e.why();
  EXPECT_GE(e.logged("LIBRARY: трек #40 — клик"), 1u) << e.why();
  e.sim.send("ignore knob 0");

  // A crate: the phone's panel row of "Zed" (All, iTunes, Stems, Big, Disco, Funk, Zed).
  ASSERT_TRUE(e.tell(GOTO_CRATE, Evening::row(6)));
  ASSERT_TRUE(e.until([&] { return e.simNum("c") == 5; }, 120s)) << e.why();
  // Its own tracks, from its crate file, and a track among them by the knob.
  const JS zed = e.simState();
  const int rows = static_cast<int>(jsNum(zed["rows"]));
  ASSERT_GT(rows, 200);
  ASSERT_NE(rows, TRACKS);
  EXPECT_TRUE(e.waitLib(
      [&](const JS& m) {
        return is(m, "crate") && jsStr(m["name"]) == "Zed" && jsNum(m["cnt"]) == rows;
      },
      60s))
      << e.why();
  EXPECT_TRUE(e.waitLib([&](const JS& m) {
    return is(m, "tracks") && m["tr"] && m["tr"]->array() &&
           jsStr((*(*m["tr"]->array())[0].array())[1]) == jsStr(zed["first"]);
  })) << e.why();
  const size_t from = e.library().size();
  ASSERT_TRUE(e.tell(GOTO_TRACK, Evening::row(200)));
  ASSERT_TRUE(e.until([&] { return e.simNum("t") == 199; }, 90s)) << e.why();
  EXPECT_TRUE(
      e.waitLib([](const JS& m) { return is(m, "cur") && jsNum(m["n"]) == 200; }, 60s, from))
      << e.why();

  // "Disco" expanded, then collapsed, by the arrow keys on its row.
  for (bool open : {true, false}) {
    SCOPED_TRACE(open);
    ASSERT_TRUE(e.tell(TOGGLE_CRATE, Evening::row(4)));
    ASSERT_TRUE(e.core.waitFor(std::string("LIBRARY: «Disco» ") + (open ? "развёрнут" : "свёрнут"), 120s)) << e.why();
    ASSERT_TRUE(e.until([&] {
      for (const JS& ev : e.sim.events)
        if (jsStr(ev["event"]) == "key" && jsStr(ev["name"]) == (open ? "Right" : "Left")) return true;
      return false;
    }, 20s)) << e.why();
    EXPECT_EQ(e.simNum("c"), 4);
  }

  // A search typed into Serato's field, then left.
  ASSERT_TRUE(e.tellText(SEARCH, "Track 01"));
  ASSERT_TRUE(e.until([&] {
    for (const JS& ev : e.sim.events)
      if (jsStr(ev["event"]) == "search" && jsStr(ev["text"]) == "Track 01") return true;
    return false;
  }, 60s)) << e.why();
  ASSERT_TRUE(e.tellText(SEARCH, "   "));
  ASSERT_TRUE(e.core.waitFor("LIBRARY: поиск — выход\n", 60s)) << e.why();
  ASSERT_TRUE(e.until([&] {
    for (auto it = e.sim.events.rbegin(); it != e.sim.events.rend(); ++it)
      if (jsStr((*it)["event"]) == "search") return jsStr((*it)["text"]).empty();
    return false;
  }, 30s)) << e.why();
}

// A panel of 360 crates under 40 parents, none expanded: the DJ expands one in Serato and moves
// the highlight onto its children. The real watcher reads the panel, the navigator places the
// rows aside from its main work (the panel is big) and adopts the expansion, and the phone's
// panel and open crate follow.
TEST(EveningWatcher, AnExpansionMadeInSeratoOnABigPanelIsAdopted) {
  Evening e;
  const std::string key(64, 'f');
  e.trust("ph-1", key);
  // Names in the panel's own order (by name, parents and children alike), as Serato sorts crates.
  const char* words[] = {"House", "Techno", "Deep", "Disco", "Garage", "Acid", "Minimal", "Trance", "Breaks", "Dub"};
  std::vector<std::pair<std::string, int>> parents;
  for (int p = 0; p < 40; ++p)
    parents.emplace_back(std::string(words[p % 10]) + " " + words[(p / 10) % 10] + " " + std::to_string(p), p);
  std::sort(parents.begin(), parents.end());
  std::vector<JS> crates = {"All", "iTunes", "Stems"};
  // The rows Serato shows (All, iTunes, Stems, then the parents) of the 21st parent and, once it
  // is expanded, of one of its children.
  int parentRow = -1, childRow = -1;
  for (size_t i = 0; i < parents.size(); ++i) {
    const auto& [parent, p] = parents[i];
    if (parent == "House Deep 20") parentRow = 3 + static_cast<int>(i);
    crates.emplace_back(parent);
    std::vector<std::string> children;
    for (int k = 0; k < 8; ++k) children.push_back(std::string(words[k]) + " set " + std::to_string(p * 10 + k));
    std::sort(children.begin(), children.end());
    for (size_t k = 0; k < children.size(); ++k) {
      if (children[k] == "Deep set 202") childRow = parentRow + 1 + static_cast<int>(k);
      crates.emplace_back(JS::Object{{"name", children[k]}, {"depth", 1}});
    }
  }
  ASSERT_GT(childRow, parentRow);
  ASSERT_NO_FATAL_FAILURE(e.start(lists(crates, TRACKS), {"files", "cursor c 3", "cursor t 8"}));
  ASSERT_TRUE(e.connectPhone("ph-1", key)) << e.why();
  ASSERT_TRUE(e.openLibrary());
  ASSERT_TRUE(e.until([&] { return e.logged("LIBRARY: смотритель запущен ") > 0; }, 30s)) << e.why();
  const std::string first = parents[0].first;
  ASSERT_TRUE(e.waitLib([&](const JS& m) { return is(m, "crate") && jsStr(m["name"]) == first; }, 90s)) << e.why();

  // The 21st parent expanded in Serato, and the highlight on one of its children.
  e.sim.send("expand " + std::to_string(parentRow) + " 1");
  ASSERT_TRUE(e.until([&] {
    for (const JS& ev : e.sim.events)
      if (jsStr(ev["event"]) == "expanded" && jsStr(ev["name"]) == "House Deep 20") return true;
    return false;
  }, 20s)) << e.why();
  // Below them first, so that they stand in the middle of the panel: a screen whose rows mostly
  // fit the collapsed list (the children at its edge) is taken as it is.
  e.sim.send("cursor c " + std::to_string(childRow + 12));
  e.sim.send("cursor c " + std::to_string(childRow));
  ASSERT_TRUE(e.until([&] { return e.logged("LIBRARY: в Serato развёрнут «House Deep 20»") > 0; }, 120s))
      << e.why();
  EXPECT_TRUE(e.waitLib([](const JS& m) { return is(m, "crate") && jsStr(m["name"]) == "Deep set 202"; }, 90s))
      << e.why();
  // The phone's panel shows the parent expanded.
  EXPECT_TRUE(e.waitLib(
      [](const JS& m) {
        if (!is(m, "crates") || !m["list"] || !m["list"]->array()) return false;
        for (const JS& r : *m["list"]->array())
          if (r.array() && r.array()->size() > 4 && jsStr((*r.array())[0]) == "House Deep 20")
            return jsNum((*r.array())[4]) == 1;
        return false;
      },
      30s))
      << e.why();
  EXPECT_EQ(e.logged("LIBRARY: в Serato развёрнут «House Deep 20»"), 1u) << e.why();
}

}  // namespace
}  // namespace marovek::test
