// Screen alignment of the crate panel: confident placements, expansions and collapses made in
// Serato adopted only with evidence from the rows, the throttled doubt line, and bad rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "tests/tools/core/nav/JobsUtil.h"
#include "tools/core/library/Files.h"

namespace marovek::test {
namespace {

using Strings = std::vector<std::string>;

PanelItem panelRow(std::string id) {
  auto at = id.rfind("%%");
  std::string name = at == std::string::npos ? id : id.substr(at + 2);
  int depth = 0;
  for (size_t p = id.find("%%"); p != std::string::npos; p = id.find("%%", p + 2)) ++depth;
  return PanelItem{id, name, depth, false, false, std::nullopt, false};
}

// Watcher rows [text, x, y, icon class] from the top, one pitch apart; "" leaves a slot empty.
JS::Array window(const Strings& texts, double y0 = 100, double pitch = 20) {
  JS::Array out;
  double y = y0;
  for (const auto& t : texts) {
    if (!t.empty()) out.emplace_back(JS::Array{JS(t), JS(10), JS(y), JS(0)});
    y += pitch;
  }
  return out;
}

class Align : public ::testing::Test, public JobsFixture {
 protected:
  void SetUp() override {
    start();
    lib->refreshSpecials();
    lib->spAt = 1e300;
    lib->list = std::vector<PanelItem>{};
    for (const char* id : {"Alpha", "Bravo", "Charlie", "Charlie%%Delta", "Charlie%%Delta%%Kilo",
                           "Charlie%%Echo", "Foxtrot", "Golf", "Hotel", "India", "Juliett"})
      lib->list->push_back(panelRow(id));
    lib->listAt = 1e300;
    lib->panelChanged();
    lib->open["usb"] = nowMs();
  }
  Strings visibleIds() {
    Strings out;
    for (const auto& p : lib->visible()) out.push_back(p.id);
    return out;
  }
};

TEST_F(Align, AConfidentPlacementTestsNoExpansion) {
  // The screen shows Charlie expanded, but the collapsed list places the rows well enough.
  auto r = lib->alignVisible(window({"Alpha", "Bravo", "Charlie", "Foxtrot", "Golf"}), 140);
  ASSERT_TRUE(r);
  EXPECT_GE(r->a.score, 0.9);
  EXPECT_EQ((*r->vis)[static_cast<size_t>(r->a.sel)].id, "Charlie");
  EXPECT_TRUE(lib->expanded.empty());
  for (const auto& [key, v] : lib->alignCache) EXPECT_EQ(key.find("Charlie%%"), std::string::npos);
  EXPECT_TRUE(logs.empty());
}

TEST_F(Align, AnExpansionInSeratoIsAdoptedWhenItsChildrenShow) {
  msgs.clear();
  auto r = lib->alignVisible(window({"Bravo", "Charlie", "Delta", "Echo", "Foxtrot", "Golf"}), 160);
  ASSERT_TRUE(r);
  EXPECT_EQ(lib->expanded, Strings{"Charlie"});
  EXPECT_EQ(logs, Strings{"LIBRARY: в Serato развёрнут «Charlie»"});
  EXPECT_EQ((*r->vis)[static_cast<size_t>(r->a.sel)].id, "Charlie%%Echo");
  EXPECT_EQ(r->vis->size(), lib->visible().size());
  EXPECT_EQ(Library::readFile(Lib::EXP_FILE()), std::optional<std::string>(R"(["Charlie"])"));
  run(0);
  bool crates = false;
  for (const auto& m : msgs) crates |= jsStr(m["k"]) == "crates";
  EXPECT_TRUE(crates);
}

TEST_F(Align, ANestedExpansionOpensItsParentsToo) {
  // Serato shows Charlie and its child Delta expanded; the model has neither.
  auto r = lib->alignVisible(window({"Bravo", "Charlie", "Delta", "Kilo", "Echo", "Foxtrot"}), 160);
  ASSERT_TRUE(r);
  EXPECT_EQ(lib->expanded, (Strings{"Charlie", "Charlie%%Delta"}));
  EXPECT_EQ(logs, Strings{"LIBRARY: в Serato развёрнут «Charlie», «Charlie%%Delta»"});
  EXPECT_EQ((*r->vis)[static_cast<size_t>(r->a.sel)].id, "Charlie%%Delta%%Kilo");
}

TEST_F(Align, ACollapseInSeratoDropsTheCrateAndItsExpandedChildren) {
  lib->expanded = {"Charlie", "Charlie%%Delta"};
  auto r = lib->alignVisible(window({"Alpha", "Bravo", "Charlie", "Foxtrot", "Golf", "Hotel"}), 140);
  ASSERT_TRUE(r);
  EXPECT_TRUE(lib->expanded.empty());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0] == "LIBRARY: в Serato  свёрнут «Charlie», «Charlie%%Delta»" ||
              logs[0] == "LIBRARY: в Serato  свёрнут «Charlie%%Delta», «Charlie»")
      << logs[0];
  EXPECT_EQ((*r->vis)[static_cast<size_t>(r->a.sel)].id, "Charlie");
}

// The navigator's own Right on Charlie, then panel readings without Charlie's children: one of a
// frame from before the key, or one heard while the watcher may still be reading such a frame,
// does not undo the expansion (a second toggle would expand it again); a later one is Serato's
// own collapse and is adopted.
TEST_F(Align, AReadingOlderThanTheOwnToggleDoesNotUndoIt) {
  lib->ways.gotoCrate = [](int, std::function<void()> then) -> Task<void> {
    then();
    co_return;
  };
  lib->keys = [](std::string_view) {};
  const struct {
    int fs;        // the reading's frame; the key went out after frame 7
    double after;  // ms after the key
    bool adopted;
  } cases[] = {
      {7, 100, false},                     // read off a frame from before the key
      {7, Lib::TOGGLE_HOLD + 100, false},  // however late it comes
      {8, 100, false},                     // a newer frame, heard inside the watcher's lag
      {8, Lib::TOGGLE_HOLD + 100, true},   // Serato collapsed it itself
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.fs) + " at " + std::to_string(c.after));
    lib->expanded.clear();
    lib->ownToggle.reset();
    lib->focus = "c";
    lib->lastFs = 7;
    const auto& rows = lib->panel();
    const auto charlie = std::find_if(rows.begin(), rows.end(),
                                      [](const PanelItem& r) { return r.id == "Charlie"; });
    lib->toggleCrate(static_cast<int>(charlie - rows.begin()));
    ASSERT_EQ(lib->expanded, Strings{"Charlie"});
    run(c.after);
    logs.clear();
    lib->datagram(
        JS(JS::Object{{"c", "Charlie"},
                      {"rc", window({"Alpha", "Bravo", "Charlie", "Foxtrot", "Golf", "Hotel"})},
                      {"sy", 140},
                      {"fs", c.fs}})
            .text());
    EXPECT_EQ(lib->expanded, c.adopted ? Strings{} : Strings{"Charlie"});
    EXPECT_EQ(logged("LIBRARY: в Serato  свёрнут «Charlie»"), c.adopted);
    lib->lastFs = 7;
  }
}

TEST_F(Align, ABetterHypothesisWithoutEvidenceIsNotAdopted) {
  lib->expanded = {"Charlie"};
  // Fits the collapsed list, but the slot where Charlie would be is empty: no evidence.
  const auto before = visibleIds();
  lib->alignVisible(window({"Alpha", "Bravo", "", "Foxtrot", "Golf", "Hotel"}), 160);
  EXPECT_EQ(lib->expanded, Strings{"Charlie"});
  EXPECT_EQ(visibleIds(), before);
  for (const auto& l : logs) EXPECT_EQ(l.find("в Serato"), std::string::npos) << l;
}

TEST_F(Align, TheDoubtLineComesAtMostOnceInThreeSeconds) {
  const auto rows = window({"Zebra", "Quux", "Nothing"});
  auto doubt = [&] { return count("LIBRARY: сверка не уверена — ?"); };
  EXPECT_FALSE(lib->alignVisible(rows, 120));
  EXPECT_EQ(doubt(), 1u);
  run(1000);
  EXPECT_FALSE(lib->alignVisible(rows, 120));
  EXPECT_EQ(doubt(), 1u);
  run(3000);
  EXPECT_FALSE(lib->alignVisible(rows, 120));
  EXPECT_EQ(doubt(), 2u);
}

TEST_F(Align, BadRowsGiveNoAlignmentAndNoHang) {
  std::vector<JS::Array> bad;
  bad.push_back(JS::Array{JS(JS::Array{}), JS(JS::Array{JS(5)}), JS(JS::Array{JS(true), JS("x"), JS(JS::Object{})})});
  JS::Array many;
  for (int i = 0; i < 10000; ++i) many.emplace_back(JS::Array{JS("Alpha"), JS(10), JS(i * 20), JS(0)});
  bad.push_back(std::move(many));
  bad.push_back(window({"Alpha", "Bravo", "Charlie"}, 1e308, 1e307));
  for (const auto& rows : bad) EXPECT_FALSE(lib->alignVisible(rows, 120));
  EXPECT_FALSE(lib->alignVisible(window({"Alpha", "Bravo", "Charlie"}), 1e308));
  EXPECT_FALSE(lib->alignVisible(window({"Alpha", "Bravo", "Charlie"}), std::nan("")));
  EXPECT_TRUE(lib->expanded.empty());
}

TEST_F(Align, TheCacheIsEmptiedAboveFiftyThousandEntries) {
  for (int i = 0; i <= 50000; ++i) lib->alignCache[std::to_string(i)] = 0.5;
  lib->alignVisible(window({"Alpha", "Bravo", "Charlie"}), 120);
  EXPECT_LT(lib->alignCache.size(), 1000u);
}

TEST_F(Align, AWatcherReportIsAlignedAndMovesTheHighlight) {
  report(R"({"f":"c","c":"Foxtrot","s":0,"sy":140,"rc":[["Bravo",10,100,0],["Charlie",10,120,0],)"
         R"(["Foxtrot",10,140,0],["Golf",10,160,0]]})");
  EXPECT_TRUE(lib->lastAlignOk);
  ASSERT_TRUE(lib->alignIdx);
  EXPECT_EQ(lib->visible()[static_cast<size_t>(*lib->alignIdx)].id, "Foxtrot");
  // Wrong types: a crate text is still taken, nothing aligned, nothing hangs.
  report(R"({"f":"c","c":"Golf","sy":"140","rc":[1,2,3]})");
  report(R"({"f":"c","c":"Golf","sy":1e308,"rc":[["Golf",10,1e308,0]]})");
  EXPECT_EQ(lib->crateText, "Golf");
}


// A panel too big to align in place: 40 parents of 9 children each, every parent but the 20th
// expanded.
class BigAlign : public Align {
 protected:
  void SetUp() override {
    Align::SetUp();
    const char* words[] = {"House", "Techno", "Deep", "Disco", "Garage", "Acid", "Minimal", "Trance", "Breaks", "Dub"};
    lib->list = std::vector<PanelItem>{};
    for (int p = 0; p < 40; ++p) {
      const std::string parent = std::string(words[p % 10]) + " " + words[(p / 10) % 10] + " " + std::to_string(p);
      lib->list->push_back(panelRow(parent));
      for (int k = 0; k < 9; ++k)
        lib->list->push_back(panelRow(parent + "%%" + words[k] + " set " + std::to_string(p * 10 + k)));
      if (p != 20) lib->expanded.push_back(parent);
    }
    lib->panelChanged();
    ASSERT_GT(lib->panel().size(), Lib::ALIGN_INLINE);
  }
  // 20 rows of the panel as shown with `open` expanded, from the row `from` places above `id`;
  // the highlight on the row `sel` places below it.
  std::pair<JS::Array, double> screenAt(const Strings& open, const std::string& id, int from, int sel) {
    const auto keep = lib->expanded;
    lib->expanded = open;
    const auto shown = lib->visible();
    lib->expanded = keep;
    size_t at = 0;
    while (shown[at].id != id) ++at;
    Strings texts;
    for (size_t i = at - static_cast<size_t>(from); texts.size() < 20; ++i) texts.push_back(shown[i].name);
    return {window(texts), 100 + 20.0 * (from + sel)};
  }
  std::string reportOf(const std::pair<JS::Array, double>& screen, int fs) {
    return JS(JS::Object{{"f", "c"}, {"c", "x"}, {"rc", screen.first}, {"sy", screen.second}, {"fs", fs}}).text();
  }
  // A crate report as the watcher sends it: the highlighted row's text, the track cell, the rows.
  JS screenReport(const std::string& id, int sel, int fs, std::optional<std::string> t) {
    const auto screen = screenAt(lib->expanded, id, 4, sel);
    JS::Object o{{"c", "x"}, {"s", 0}, {"rc", screen.first}, {"sy", screen.second}, {"fs", fs}};
    if (t) o.emplace_back("t", *t);
    return JS(std::move(o));
  }
  // Holds the searches aside until release(): what the main queue does meanwhile is in place
  // before a search starts.
  void holdSearches() {
    lib->alignQueue = Queue::serial("held searches");
    lib->alignQueue->async([gate = gate.get_future().share()] { gate.wait(); });
  }
  void release() { gate.set_value(); }
  std::promise<void> gate;
  bool settled() {
    return Queue::runMainUntil([&] { return !lib->alignBusy && lib->alignLine.empty(); },
                               std::chrono::seconds(10));
  }
  std::string visId(std::optional<int> i) {
    const auto& vis = lib->visible();
    return i && *i >= 0 && static_cast<size_t>(*i) < vis.size() ? vis[static_cast<size_t>(*i)].id : "?";
  }
};

// The rows show the 20th parent expanded: the search runs off the main queue, a report that comes
// meanwhile waits, and both are taken in their order.
TEST_F(BigAlign, TheSearchRunsAsideAndLaterReportsWaitTheirTurn) {
  const std::string p20 = "House Deep 20";
  auto all = lib->expanded;
  all.push_back(p20);
  logs.clear();
  lib->datagram(reportOf(screenAt(all, p20, 5, 3), 10));
  ASSERT_TRUE(lib->alignBusy);
  EXPECT_EQ(std::find(lib->expanded.begin(), lib->expanded.end(), p20), lib->expanded.end());
  // A later screen, further down: its highlight is where the navigator ends.
  lib->datagram(reportOf(screenAt(all, "Disco Deep 23", 4, 6), 11));
  EXPECT_EQ(lib->alignLine.size(), 1u);
  ASSERT_TRUE(settled());
  EXPECT_EQ(lib->expanded, all);
  EXPECT_EQ(count("LIBRARY: в Serato развёрнут «House Deep 20»"), 1u);
  EXPECT_TRUE(lib->lastAlignOk);
  EXPECT_EQ(visId(lib->alignIdx), "Disco Deep 23%%Acid set 235");
  EXPECT_EQ(lib->anchor->fs, 11);
  EXPECT_FALSE(lib->alignCache.empty());  // lent to the search and back
}

// The phone collapses another parent while the search runs: the rows are placed again on the
// panel as it is now, and the phone's collapse stands.
TEST_F(BigAlign, AModelThatMovesDuringTheSearchIsSearchedAgain) {
  lib->ways.gotoCrate = [](int, std::function<void()> then) -> Task<void> {
    then();
    co_return;
  };
  lib->keys = [](std::string_view) {};
  lib->focus = "c";
  const std::string p20 = "House Deep 20", p5 = "Acid House 5";
  auto all = lib->expanded;
  all.push_back(p20);
  lib->datagram(reportOf(screenAt(all, p20, 5, 3), 10));
  ASSERT_TRUE(lib->alignBusy);
  const auto& rows = lib->panel();
  const auto at5 = std::find_if(rows.begin(), rows.end(), [&](const PanelItem& r) { return r.id == p5; });
  ASSERT_NE(at5, rows.end());
  lib->toggleCrate(static_cast<int>(at5 - rows.begin()));
  ASSERT_EQ(std::find(lib->expanded.begin(), lib->expanded.end(), p5), lib->expanded.end());
  ASSERT_TRUE(settled());
  std::erase(all, p5);
  auto got = lib->expanded;
  std::sort(got.begin(), got.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(got, all);
  EXPECT_TRUE(lib->lastAlignOk);
  EXPECT_EQ(visId(lib->alignIdx), p20 + "%%Deep set 202");
}

// A crate click looks at the panel on a big panel: the job waits for the placement and clicks the
// crate's row.
TEST_F(BigAlign, AClickWaitsForThePlacementAside) {
  const std::string target = "Disco Deep 23%%Deep set 232";
  const auto screen = screenAt(lib->expanded, "Disco Deep 23", 4, 0);
  std::optional<bool> got;
  awaitBool(lib->clickTo("c", "крейт", lib->crateRows(target), 0, target), &got);
  EXPECT_EQ(cmds(), Strings{"rows c"});
  lib->datagram(JS(JS::Object{{"rows", screen.first}, {"area", "c"}}).text());
  EXPECT_TRUE(lib->alignBusy);
  ASSERT_TRUE(settled());
  // Row 7 of the screen (the parent four above, then three children before it).
  EXPECT_EQ(cmds(), Strings{"click 150 240"});
  lib->datagram(R"({"clicked":1})");
  EXPECT_EQ(got, true);
}

// A burst of three reports while the first one's rows are placed aside: the second one's rows,
// then the track reading after them. They are applied in that order: the reading is the last word.
TEST_F(BigAlign, ABurstIsAppliedInTheOrderItCame) {
  lib->datagram(screenReport("Disco Deep 23", 2, 10, "11").text());
  ASSERT_TRUE(lib->alignBusy);
  lib->datagram(screenReport("Acid Deep 25", 3, 11, "12").text());
  lib->datagram(R"({"t":"13"})");
  ASSERT_TRUE(settled());
  EXPECT_EQ(visId(lib->alignIdx), "Acid Deep 25%%Deep set 252");
  ASSERT_TRUE(lib->crate);
  EXPECT_EQ(lib->crate->id, "Acid Deep 25%%Deep set 252");
  EXPECT_EQ(lib->trackText, "13");
}

// Screens that wait behind a search are outdated by a newer one: only the newest is searched.
// What the outdated ones said besides their rows is not lost: a focus is taken where it stood,
// a track reading goes to the newest screen when it has none, and the highlight moves between
// them keep their frames. A track reading between them is not matched against the crate open
// before them (it is not where the cursor was).
TEST_F(BigAlign, OutdatedScreensWaitingAreFoldedIntoTheNewest) {
  const struct {
    const char* name;
    std::optional<std::string> newestT;
    std::string trackText;
  } cases[] = {
      {"the newest screen reads the track", "7", "7"},
      {"the newest screen reads no track", std::nullopt, "6"},
  };
  const std::string open = "Disco Deep 23%%Techno set 231";
  std::vector<Library::Track> tracks;
  for (int n = 1; n <= 10; ++n) {
    tracks.emplace_back().n = n;
    tracks.back().path = "/m/" + std::to_string(n);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lib->crate = Lib::OpenCrate{open, "Techno set 231", false, false, Library::Rows::of(tracks)};
    lib->cur.reset();
    lib->focus = "c";
    lib->lastFs.reset();
    lib->anchor.reset();
    lib->alignIdx.reset();
    // The search of the screen on the open crate runs; behind it an outdated screen with a focus
    // change, a track reading, a highlight move and the newest screen.
    lib->datagram(screenReport("Disco Deep 23", 2, 10, std::nullopt).text());
    ASSERT_TRUE(lib->alignBusy);
    msgs.clear();
    JS::Object outdated = *screenReport("Acid House 5", 3, 11, "5").object();
    outdated.emplace_back("f", "t");
    lib->datagram(JS(std::move(outdated)).text());
    lib->datagram(R"({"t":"6"})");
    lib->datagram(R"({"cy":300,"n":1,"fs":12})");
    lib->datagram(screenReport("Garage Deep 24", 1, 13, c.newestT).text());
    size_t screens = 0;
    for (const auto& w : lib->alignLine) screens += w.report && Lib::screenOf(*w.report);
    EXPECT_EQ(screens, 1u);
    ASSERT_TRUE(settled());
    EXPECT_EQ(visId(lib->alignIdx), "Garage Deep 24%%House set 240");
    EXPECT_EQ(lib->anchor->fs, 13);
    EXPECT_EQ(lib->lastFs, 12);
    EXPECT_EQ(lib->focus, "t");
    EXPECT_EQ(lib->trackText, c.trackText);
    bool focused = false;
    for (const auto& m : msgs) {
      const std::string k = jsStr(m["k"]);
      EXPECT_NE(k, "cur") << m.text();
      focused |= k == "focus";
      if (k == "sel") {
        EXPECT_TRUE(focused) << "the selection came before the focus";
      }
    }
    EXPECT_TRUE(focused);
  }
}

// A flood of reports while a search runs: the line stays bounded; the focus and track reading of
// the reports that gave way are still taken, in their order, and the frames go on.
TEST_F(BigAlign, TheLineIsBoundedAndWhatGaveWayStillCounts) {
  lib->datagram(screenReport("Disco Deep 23", 2, 10, "5").text());
  ASSERT_TRUE(lib->alignBusy);
  msgs.clear();
  lib->datagram(R"({"f":"t"})");
  lib->datagram(R"({"t":"9"})");
  for (int fs = 11; fs <= 210; ++fs)
    lib->datagram(JS(JS::Object{{"cy", 300}, {"n", 1}, {"fs", fs}}).text());
  lib->datagram(R"({"f":"c"})");
  EXPECT_LE(lib->alignLine.size(), Lib::LINE_BOUND);
  ASSERT_TRUE(settled());
  EXPECT_EQ(lib->lastFs, 210);
  EXPECT_EQ(lib->trackText, "9");
  EXPECT_EQ(lib->focus, "c");
  Strings focus;
  for (const auto& m : msgs)
    if (jsStr(m["k"]) == "focus") focus.push_back(jsStr(m["f"]));
  EXPECT_EQ(focus, (Strings{"t", "c"}));
}

// The panel moves under a running search without its memo being rebuilt (the database pass
// replaced it): the rows are placed again on the panel as it is, not taken with the old places.
TEST_F(BigAlign, APanelReplacedDuringTheSearchIsSeenThoughItsMemoIsStale) {
  lib->datagram(screenReport("Disco Deep 23", 2, 10, std::nullopt).text());
  ASSERT_TRUE(lib->alignBusy);
  lib->list->insert(lib->list->begin(), panelRow("Aaa new crate"));
  lib->panelChanged();
  ASSERT_TRUE(settled());
  EXPECT_TRUE(lib->lastAlignOk);
  EXPECT_EQ(visId(lib->alignIdx), "Disco Deep 23%%Techno set 231");
}

// The search places the rows on the shown list it was set off with, whatever the main queue does
// to the panel's own shown list before the search starts.
TEST_F(BigAlign, TheSearchReadsTheShownListItWasSetOffWith) {
  holdSearches();
  lib->datagram(screenReport("Disco Deep 23", 2, 10, std::nullopt).text());
  ASSERT_TRUE(lib->alignBusy);
  // A placement in place on another expanded set, which is then given back.
  const auto keep = lib->expanded;
  lib->expanded.push_back("House Deep 20");
  const auto other = screenAt(lib->expanded, "House Deep 20", 2, 3);
  ASSERT_TRUE(lib->alignVisible(other.first, other.second));
  lib->expanded = keep;
  release();
  ASSERT_TRUE(settled());
  EXPECT_TRUE(lib->lastAlignOk);
  EXPECT_EQ(visId(lib->alignIdx), "Disco Deep 23%%Techno set 231");
}

}  // namespace
}  // namespace marovek::test
