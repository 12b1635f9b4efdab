// Serato without a database: the real screen watcher reads the simulator's window (pixels,
// through capture and text recognition) and the navigator moves the cursor by what it reads:
// a track 300 rows down by the knob, one the knob cannot reach by clicks and the wheel, a crate,
// a parent crate expanded and collapsed, and a search typed and left.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/evening/Evening.h"
#include "tests/evening/Lists.h"
#include "tests/tools/core/library/LibraryTestUtil.h"

namespace marovek::test {
namespace {

using namespace std::chrono_literals;

constexpr char GOTO_TRACK = 0x26, GOTO_CRATE = 0x27, TOGGLE_CRATE = 0x2B, SEARCH = 0x2C;
constexpr int TRACKS = 400;

bool is(const JS& m, const char* kind) { return jsStr(m["k"]) == kind; }

// Serato's crate files for the crates the simulator shows, each holding its tracks in order.
void writeCrates(const std::string& home, const std::vector<std::string>& ids) {
  namespace LT = Library::test;
  std::string crate = LT::rec("vrsn", LT::u16("1.0/Serato ScratchLive Crate"));
  for (int i = 1; i <= TRACKS; ++i) {
    char path[48];
    std::snprintf(path, sizeof path, "Music/Track %04d.mp3", i);
    crate += LT::rec("otrk", LT::textRec("ptrk", path));
  }
  for (const auto& id : ids) LT::writeBytes(home + "/Music/_Serato_/Subcrates/" + id + ".crate", crate);
}

TEST(EveningWatcher, TheWatcherReadsTheWindowAndTheCursorLands) {
  Evening e;
  const std::string key(64, 'f');
  e.trust("ph-1", key);
  writeCrates(e.home(), {"Big", "Disco", "Disco%%Funk", "Zed"});
  const std::string panel = lists({"All", "iTunes", "Stems", "Big", "Disco", JS(JS::Object{{"name", "Funk"}, {"depth", 1}}), "Zed"},
                                  TRACKS);
  ASSERT_NO_FATAL_FAILURE(e.start(panel, {"cursor c 3", "cursor t 8", "accel curve 6", "own-cursors 1"}));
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
  EXPECT_TRUE(e.waitLib([](const JS& m) { return is(m, "crate") && jsStr(m["name"]) == "Zed"; }, 60s)) << e.why();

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

}  // namespace
}  // namespace marovek::test
