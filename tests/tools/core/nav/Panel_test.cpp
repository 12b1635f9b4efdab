#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/tools/core/library/LibraryTestUtil.h"
#include "tests/tools/core/nav/NavTestUtil.h"
#include "tools/core/library/Files.h"
#include "tools/core/library/Prefs.h"

namespace marovek::test {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

PanelItem crateRow(std::string id, int depth = 0, bool smart = false) {
  auto at = id.rfind("%%");
  std::string name = at == std::string::npos ? id : id.substr(at + 2);
  if (name.starts_with("smart:")) name = name.substr(6);
  return PanelItem{id, name, depth, smart, false, std::nullopt, false};
}

class Panel : public ::testing::Test, public NavFixture {
 protected:
  void SetUp() override {
    Library::prefOverride() = std::map<std::string, std::string, std::less<>>{};
    make();
  }
  void TearDown() override { Library::prefOverride().reset(); }
  void prefs(std::map<std::string, std::string, std::less<>> p) { Library::prefOverride() = p; }
  // The database's crate rows, as the sync would set them.
  void useRows(std::vector<PanelItem> rows) {
    lib->db = true;
    lib->refreshSpecials();
    lib->spAt = nowMs();
    lib->dbList = std::move(rows);
    lib->panelChanged();
  }
  Strings ids(const std::vector<PanelItem>& rows) {
    Strings out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
  }
  Strings texts() {
    Strings out;
    for (const auto& m : msgs) out.push_back(m.text());
    msgs.clear();
    return out;
  }
};

TEST_F(Panel, EmptyLibraryShowsTheSpecialRowsAndNoSelection) {
  lib->setOpen("usb", true);
  EXPECT_EQ(texts(), (Strings{R"({"k":"crates","off":0,"list":[["All",0,0,0,0,1,0],["iTunes",0,0,0,0,1,0],["Stems",0,0,0,0,1,0]]})",
                              R"({"k":"sel","i":-1})"}));
}

TEST_F(Panel, SpecialRowsFollowSeratosPreferences) {
  struct Case {
    std::map<std::string, std::string, std::less<>> prefs;
    Strings ids;
  } cases[] = {
      {{}, {"@0", "@1", "@2"}},
      {{{"library_itunes_import", "0"}}, {"@0", "@2"}},
      {{{"library_itunes_import", "0"},
        {"library_streaming_service_enabled", "1"},
        {"library_streaming_service_selected", "5"}},
       {"@0", "@2", "@3"}},
      {{{"library_itunes_import", "x0"}}, {"@0", "@1", "@2"}},  // not digits: absent
      {{{"library_streaming_service_enabled", "1"}, {"library_streaming_service_selected", "7"}},
       {"@0", "@1", "@2"}},
  };
  for (const auto& c : cases) {
    prefs(c.prefs);
    lib->list.reset();
    EXPECT_EQ(ids(lib->panel()), c.ids);
  }
  lib->list.reset();
  lib->panel();
  EXPECT_EQ(count("LIBRARY: включён стриминг №7 — его строки в панели не знаю, подсветка может съехать"), 1u);
  EXPECT_EQ(lib->panel()[2].name, "Stems");
}

// The lists are rebuilt only when a source changes: the crate files (read again after 5 s), the
// database's rows, and which of the two is in force.
TEST_F(Panel, FollowsEachOfItsSources) {
  Library::test::TempLibrary files;
  files.crate("A", "");
  EXPECT_EQ(ids(lib->visible()), (Strings{"@0", "@1", "@2", "A"}));
  files.crate("B", "");
  clock.advance(4s);
  EXPECT_EQ(ids(lib->visible()), (Strings{"@0", "@1", "@2", "A"}));
  clock.advance(1001ms);
  EXPECT_EQ(ids(lib->visible()), (Strings{"@0", "@1", "@2", "A", "B"}));
  lib->dbList = {crateRow("X"), crateRow("X%%Y", 1)};
  lib->panelChanged();
  lib->db = true;
  EXPECT_EQ(ids(lib->visible()), (Strings{"@0", "@1", "@2", "X"}));
  lib->expanded = {"X"};
  EXPECT_EQ(ids(lib->visible()), (Strings{"@0", "@1", "@2", "X", "X%%Y"}));
  lib->db = false;
  EXPECT_EQ(ids(lib->panel()), (Strings{"@0", "@1", "@2", "A", "B"}));
}

TEST_F(Panel, VisibleRowsParentsAndTheCursorsRow) {
  useRows({crateRow("A"), crateRow("A%%B", 1), crateRow("A%%B%%C", 2), crateRow("AB"),
           crateRow("smart:S", 0, true)});
  EXPECT_EQ(Lib::parents("A%%B%%C"), (Strings{"A", "A%%B"}));
  EXPECT_TRUE(Lib::parents("smart:x%%y").empty());
  EXPECT_EQ(ids(lib->visible()), (Strings{"@0", "@1", "@2", "A", "AB", "smart:S"}));
  lib->expanded = {"A"};
  EXPECT_EQ(ids(lib->visible()), (Strings{"@0", "@1", "@2", "A", "A%%B", "AB", "smart:S"}));
  lib->expanded = {"A%%B", "A"};
  EXPECT_EQ(lib->visible().size(), 8u);
  lib->onSpecial = true;
  lib->special = -1;
  EXPECT_FALSE(lib->curId());
  EXPECT_EQ(lib->index(), -1);
  lib->special = 2;
  EXPECT_EQ(lib->index(), 2);
  lib->onSpecial = false;
  lib->crate = Lib::OpenCrate{"A%%B", "B", false, false, {}};
  EXPECT_EQ(lib->index(), 4);
  EXPECT_EQ(lib->curVis(), 4);
  // Favourites come first, only for crate rows that carry the id.
  lib->dbList[0].dbId = 11;
  lib->favIds = {11, 99};
  lib->panelChanged();
  EXPECT_EQ(ids(lib->panel()).front(), "\u2605A");
  lib->onFav = true;
  lib->crate->id = "A";
  EXPECT_EQ(lib->index(), 0);
}

TEST_F(Panel, ToggleMovesTheCursorFirstAndThenChangesTheModel) {
  useRows({crateRow("A"), crateRow("A%%B", 1), crateRow("A%%B%%C", 2), crateRow("AB")});
  lib->open["usb"] = nowMs();
  std::vector<int> moves;
  std::function<void()> pending;
  lib->ways.gotoCrate = [&](int row, std::function<void()> then) -> Task<void> {
    moves.push_back(row);
    pending = std::move(then);
    co_return;
  };
  lib->expanded = {"A", "A%%B", "AB"};
  lib->toggleCrate(3);  // A, expanded with children: collapse
  EXPECT_EQ(moves, std::vector<int>{3});
  EXPECT_EQ(lib->expanded.size(), 3u);  // not before the cursor arrived
  pending();
  EXPECT_EQ(lib->expanded, Strings{"AB"});
  EXPECT_TRUE(logged("LIBRARY: «A» свёрнут"));
  EXPECT_EQ(Library::readFile(Lib::EXP_FILE()), std::optional<std::string>(R"(["AB"])"));
  lib->toggleCrate(6);  // AB, expanded, no children: nothing
  EXPECT_EQ(moves.size(), 1u);
  lib->toggleCrate(99);
  lib->toggleCrate(-1);
  EXPECT_EQ(moves.size(), 1u);
  msgs.clear();
  lib->toggleCrate(5);  // A%%B%%C, collapsed without children: still moves and expands
  pending();
  EXPECT_EQ(lib->expanded, (Strings{"AB", "A%%B%%C"}));
  EXPECT_TRUE(logged("LIBRARY: «C» развёрнут"));
  EXPECT_EQ(kinds().front(), "crates");
}

// Once the cursor is on the crate, Left or Right goes only with Serato's focus on the crate
// panel: a believed focus elsewhere is tabbed there first, and when it cannot be, no key goes
// and the model stays.
TEST_F(Panel, ToggleKeysGoToTheCratePanel) {
  useRows({crateRow("A"), crateRow("A%%B", 1)});
  lib->open["usb"] = nowMs();
  lib->dbActNoList = true;  // database mode: the focus only believed
  Strings sent;  // MIDI Tabs and keys, in order
  lib->toBridge = [&](const JS& b) {
    if (b["midi"]->text().starts_with("[[156,48,127]")) sent.push_back("tab");
  };
  lib->keys = [&](std::string_view k) { sent.emplace_back(k); };
  lib->ways.gotoCrate = [](int, std::function<void()> then) -> Task<void> {
    then();
    co_return;
  };
  const struct {
    const char* focus;
    bool tabDead;
    Strings sent;
    bool expanded;
  } cases[] = {
      {"c", false, {"right"}, true},
      {"t", false, {"tab", "right"}, true},
      {"p", false, {"tab", "tab", "right"}, true},
      {"", false, {"right"}, true},  // nowhere known: as it comes
      {"t", true, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.focus) + (c.tabDead ? " tab dead" : ""));
    lib->focus = c.focus;
    lib->prepOpen = false;
    lib->midiTabDead = c.tabDead;
    lib->expanded.clear();
    sent.clear();
    lib->toggleCrate(3);
    for (int i = 0; i < 200 && sent.size() < c.sent.size(); ++i) clock.advance(10ms);
    clock.advance(500ms);
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(lib->expanded, c.expanded ? Strings{"A"} : Strings{});
    if (!c.expanded) {
      EXPECT_TRUE(logged("LIBRARY: «A» — фокус Serato не на крейтах"));
    }
  }
}

TEST_F(Panel, PanelsAreSentInChunksOf150) {
  std::vector<PanelItem> rows;
  for (int i = 0; i < 298; ++i) rows.push_back(crateRow("c" + std::to_string(i)));
  useRows(rows);  // with the three special rows: 301
  lib->sendCrates();
  ASSERT_EQ(msgs.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(jsNum(msgs[static_cast<size_t>(i)]["off"]), i * 150);
  EXPECT_EQ(msgs[2]["list"]->array()->size(), 1u);
  EXPECT_EQ(jsStr(msgs[3]["k"]), "sel");
}

TEST_F(Panel, SelectingAllLoadsItAfterThreeTenthsOfASecond) {
  lib->open["usb"] = nowMs();
  PanelItem all{"@0", "All", 0, false, true, std::nullopt, false};
  lib->selectCrate(all);
  EXPECT_EQ(texts(), Strings{R"({"k":"sel","i":0})"});
  clock.advance(299ms);
  EXPECT_TRUE(msgs.empty());
  clock.advance(1ms);
  EXPECT_EQ(texts(), Strings{R"({"k":"crate","name":"All","i":0,"cnt":0,"nonum":1})"});
  lib->selectCrate(all);  // already open: nothing
  clock.advance(1s);
  EXPECT_TRUE(msgs.empty());
  // A newer selection outdates the pending load.
  useRows({crateRow("Missing")});
  lib->selectCrate(lib->dbList[0]);
  lib->selectCrate(all);
  clock.advance(1s);
  EXPECT_EQ(kinds(), (Strings{"sel", "sel", "crate"}));
}

TEST_F(Panel, CrateTextsFromTheWatcher) {
  useRows({crateRow("House"), crateRow("House%%Deep", 1), crateRow("Techno"),
           crateRow("Techno%%Deep", 1), crateRow("smart:Deep", 0, true)});
  lib->expanded = {"House", "Techno"};
  // visible: @0 @1 @2 House House%%Deep Techno Techno%%Deep smart:Deep
  lib->lastVis = 6;
  report(R"({"c":"Deep","t":"","s":0,"rc":[],"sy":-1,"fs":9})");
  ASSERT_TRUE(lib->crate);
  EXPECT_EQ(lib->crate->id, "Techno%%Deep");
  EXPECT_EQ(lib->lastVis, 6);
  // Only the smart one is preferred with "s" 1.
  report(R"({"c":"Deep","s":1,"sy":-1,"fs":10})");
  EXPECT_EQ(lib->crate->id, "smart:Deep");
  EXPECT_EQ(lib->lastVis, 7);
  // A fresh expectation outranks the last known highlight.
  lib->expect = Lib::Expect{4, nowMs()};
  report(R"({"c":"Deep","s":0,"fs":11})");
  EXPECT_EQ(lib->crate->id, "House%%Deep");
  msgs.clear();
  // All is the panel's row "@0"; an unknown text is logged once and sends "sel".
  report(R"({"c":"All"})");
  EXPECT_EQ(lib->crate->id, "@0");
  report(R"({"c":"Qwertyuiop zxcv"})");
  report(R"({"c":"Qwertyuiop zxcv"})");
  EXPECT_EQ(count("LIBRARY: крейт не узнан: «Qwertyuiop zxcv»"), 1u);
  EXPECT_TRUE(lib->onSpecial);
  EXPECT_EQ(lib->special, -1);
  EXPECT_EQ(kinds(), (Strings{"sel", "sel"}));
}

// The watcher tells a track reading only when it changes, and the crate it belongs to is read
// after the crate row: the cursor is the reading already heard, not the next one.
TEST_F(Panel, TheTrackReadBeforeTheCrateLoadedIsItsCursor) {
  namespace LT = Library::test;
  std::string crate = LT::rec("vrsn", LT::u16("1.0/Serato ScratchLive Crate"));
  for (int i = 1; i <= 12; ++i)
    crate += LT::rec("otrk", LT::textRec("ptrk", "Music/Track " + std::to_string(i) + ".mp3"));
  LT::writeBytes(home.dir + "/Music/_Serato_/Subcrates/Big.crate", crate);
  lib->list.reset();  // read again
  lib->open["usb"] = nowMs();
  report(R"({"f":"t"})");
  report(R"({"t":"9"})");  // no crate yet
  report(R"({"c":"Big","t":"9","s":0,"fs":1})");
  ASSERT_TRUE(lib->crate);
  EXPECT_FALSE(lib->cur);
  msgs.clear();
  clock.advance(300ms);
  EXPECT_EQ(lib->cur, 9);
  const Strings sent = kinds();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), "crate");
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "cur"), 1);
  // Later readings move it as before.
  report(R"({"t":"10"})");
  EXPECT_EQ(lib->cur, 10);
  EXPECT_EQ(kinds(), Strings{"cur"});
}

TEST_F(Panel, StepsMoveTheHighlightFromTheAnchor) {
  useRows({crateRow("A"), crateRow("B"), crateRow("C")});
  lib->anchor = Lib::Anchor{3, 3};  // on A
  lib->lastFs = 3;
  report(R"({"cy":1,"n":1,"fs":4})");
  EXPECT_EQ(lib->shownIdx, 4);
  EXPECT_EQ(lib->crate->id, "B");
  report(R"({"cy":1,"fs":5})");  // unknown move: nothing changes
  report(R"({"cy":1,"n":1,"fs":6})");
  EXPECT_EQ(lib->shownIdx, 4);
  lib->anchor = Lib::Anchor{6, 1};  // iTunes
  lib->steps.clear();
  report(R"({"cy":1,"n":1,"fs":7})");
  EXPECT_TRUE(lib->onSpecial);
  EXPECT_EQ(lib->special, 2);
  report(R"({"cy":1,"n":2147483647,"fs":8})");  // far outside the panel
  EXPECT_EQ(lib->shownIdx, 2);
}

}  // namespace
}  // namespace marovek::test
