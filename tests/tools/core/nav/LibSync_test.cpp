#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/tools/core/library/SeratoTestUtil.h"
#include "tests/tools/core/nav/NavTestUtil.h"
#include "tools/core/library/Prefs.h"
#include "tools/core/library/SeratoDB.h"

namespace marovek::test {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

class LibSync : public ::testing::Test, public NavFixture {
 protected:
  void SetUp() override {
    Library::prefOverride() = std::map<std::string, std::string, std::less<>>{};
    make();
    lib->dbFile = scratch.file();
  }
  void TearDown() override { Library::prefOverride().reset(); }
  void activate(int ctx) {
    ASSERT_TRUE(scratch.exec("UPDATE assetlist_context SET is_active = (id = " + std::to_string(ctx) + ")"))
        << scratch.error;
  }
  // `ctx` the active list beside Prepare, which is shown (-1: Prepare alone).
  void show(int ctx) {
    ASSERT_TRUE(scratch.exec("UPDATE assetlist_context SET is_active = (id IN (40, " +
                             std::to_string(ctx) + "))"))
        << scratch.error;
  }
  // Moves the virtual clock tick by tick; a pass reading aside is waited for (in real time,
  // bounded) before time moves on, so that both ways of reading see the same times.
  void run(std::chrono::milliseconds span) {
    for (auto t = 0ms; t < span; t += 15ms) {
      clock.advance(15ms);
      for (int i = 0; i < 10000 && lib->syncing; ++i) {
        std::this_thread::sleep_for(1ms);
        clock.advance(0ms);
      }
    }
  }
  Scratch scratch{MASTER_203_HOME};
};

TEST_F(LibSync, TakesTheActiveListOverAfterItSettled) {
  lib->setOpen("usb", true);
  cmds();
  msgs.clear();
  clock.advance(15ms);
  EXPECT_EQ(kinds(), (Strings{"prep", "crates", "sel"}));
  EXPECT_EQ(cmds(), Strings{"db 1"});
  clock.advance(285ms);
  EXPECT_TRUE(kinds().empty());
  clock.advance(15ms);
  EXPECT_EQ(kinds(), Strings{"sel"});
  EXPECT_EQ(count("LIBRARY: открыт список all «All» (контекст 30, list_all) — 40 треков; активных "
                  "списков с треками: 4"),
            1u);
  clock.advance(300ms);
  EXPECT_EQ(kinds(), (Strings{"crate", "tracks", "sort"}));
  EXPECT_EQ(lib->crate->id, "@0");
  // Nothing changed: passes do nothing.
  clock.advance(2s);
  EXPECT_TRUE(kinds().empty());
  // Five list changes within 200 ms: one takeover, of the last.
  ASSERT_TRUE(scratch.exec("DELETE FROM selection_asset WHERE assetlist_id IN (12, 13)"));
  for (int ctx : {12, 13, 12, 13, 12}) {
    activate(ctx);
    clock.advance(40ms);
  }
  clock.advance(1s);
  EXPECT_EQ(count("LIBRARY: открыт список"), 2u);
  EXPECT_EQ(lib->crate->name, "Deep House");
  EXPECT_EQ(lib->focus, "c");
  // A selection in the list: "cur"; a move to another track: focus on the tracks.
  ASSERT_TRUE(scratch.exec("INSERT INTO selection_asset VALUES (12, 4)")) << scratch.error;
  msgs.clear();
  clock.advance(30ms);
  EXPECT_EQ(kinds(), Strings{"cur"});
  ASSERT_TRUE(scratch.exec("UPDATE selection_asset SET asset_id = 1 WHERE assetlist_id = 12"));
  clock.advance(30ms);
  EXPECT_EQ(kinds(), (Strings{"focus", "cur"}));
  EXPECT_EQ(lib->focus, "t");
}

// The list found when the phone opens its library is read at once, while it settles, and taken
// over when it has; a commit in between sends the takeover to the database again.
TEST_F(LibSync, TheListFoundOnOpeningIsReadWhileItSettles) {
  auto titleOf = [&](int asset) -> std::string {
    const auto& rows = lib->crate->tracks;
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows.asset(i) == asset) return std::string(rows[i].t);
    return "?";
  };
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "a commit while it settles" : "nothing changes");
    lib->setOpen("usb", false);
    lib->crate.reset();
    lib->listSeen.clear();
    lib->setOpen("usb", true);
    clock.advance(15ms);
    ASSERT_TRUE(lib->listTake.early);
    EXPECT_FALSE(lib->crate);
    if (commit) {
      ASSERT_TRUE(scratch.exec("UPDATE asset SET name = 'Renamed Meanwhile' WHERE id = 1"))
          << scratch.error;
    }
    clock.advance(300ms);
    ASSERT_TRUE(lib->crate);
    EXPECT_EQ(lib->crate->id, "@0");
    EXPECT_EQ(lib->crate->tracks.size(), 40u);
    EXPECT_FALSE(lib->listTake.early);
    if (commit) {
      EXPECT_EQ(titleOf(1), "Renamed Meanwhile");
    }
  }
  EXPECT_EQ(count("LIBRARY: открыт список all"), 2u);
}

// "db 1" goes out while the watcher the core has just started is not listening yet: the
// keep-alive repeats it until the watcher is heard from.
TEST_F(LibSync, AWatcherStillStartingHearsTheDatabaseModeUntilItSpeaks) {
  ::unsetenv("MAROVEK_NOWATCH");
  const std::string bin = home.dir + "/watcher.sh";
  home.write("watcher.sh", "#!/bin/sh\nexec sleep 60\n");
  std::filesystem::permissions(bin, std::filesystem::perms::owner_all);
  ::setenv("MAROVEK_LIBWATCH", bin.c_str(), 1);
  lib->setOpen("usb", true);
  clock.advance(15ms);
  ASSERT_EQ(count("LIBRARY: смотритель запущен "), 1u);
  const Strings first = cmds();
  EXPECT_EQ(std::count(first.begin(), first.end(), "db 1"), 1);
  clock.advance(5s);
  EXPECT_EQ(cmds(), (Strings{"ka", "db 1"}));
  clock.advance(5s);
  EXPECT_EQ(cmds(), (Strings{"ka", "db 1"}));
  report(R"({"f":"t"})");
  clock.advance(5s);
  EXPECT_EQ(cmds(), Strings{"ka"});
  ::kill(lib->watchProc, SIGKILL);
  EXPECT_TRUE(Queue::runMainUntil([&] { return logged("LIBRARY: смотритель вышел"); }, 5s));
}

TEST_F(LibSync, AWriteLockDuringAPassLeavesTheListsAlone) {
  lib->setOpen("usb", true);
  clock.advance(1s);
  ASSERT_TRUE(lib->crate);
  const size_t rows = lib->dbList.size();
  cmds();
  ASSERT_TRUE(scratch.exec("BEGIN EXCLUSIVE; UPDATE asset SET name = name")) << scratch.error;
  lib->sdbVer.reset();
  clock.advance(1s);
  EXPECT_EQ(lib->dbList.size(), rows);
  EXPECT_TRUE(lib->crate);
  EXPECT_TRUE(lib->dbAct);
  EXPECT_FALSE(lib->sdbVer);
  EXPECT_TRUE(cmds().empty());
  ASSERT_TRUE(scratch.exec("COMMIT"));
  clock.advance(1s);
  EXPECT_TRUE(lib->sdbVer);
  EXPECT_TRUE(lib->dbAct);
}

// The phone's Prepare list holds at most 500 rows.
TEST_F(LibSync, PrepareOf600SendsTheFirst500) {
  ASSERT_TRUE(scratch.exec(
      "WITH RECURSIVE k(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM k WHERE x < 598) "
      "INSERT INTO list_prepare (asset_id, list_order, is_visible) "
      "SELECT 1 + x % 40, 10 + x, 1 FROM k"))
      << scratch.error;
  lib->setOpen("usb", true);
  msgs.clear();
  clock.advance(15ms);
  ASSERT_FALSE(msgs.empty());
  const JS& prep = msgs.front();
  ASSERT_EQ(jsStr(prep["k"]), "prep");
  ASSERT_TRUE(prep["tr"] && prep["tr"]->array());
  EXPECT_EQ(prep["tr"]->array()->size(), 500u);
  // The selection is the second visible row, sent as its number.
  EXPECT_EQ(lib->prepIdx(lib->prepSelA), 1);
  EXPECT_EQ(prep["sel"]->text(), (*prep["tr"]->array())[1].array()->front().text());
  EXPECT_EQ(lib->prepA.size(), 600u);
}

// The rows the phone gets are the database's rows as read, byte for byte and in its order, with
// a track played here since marked as played.
TEST_F(LibSync, SentRowsAreTheDatabaseRows) {
  const auto direct = SeratoDB::init(scratch.file());
  const auto act = direct->active();
  ASSERT_TRUE(act);
  const auto want = direct->tracks(act->table, act->index);
  ASSERT_GT(want.size(), 30u);
  lib->played.insert(want[3].path);
  lib->setOpen("usb", true);
  run(1s);
  JS::Array sent;
  for (const auto& m : msgs)
    if (jsStr(m["k"]) == "tracks")
      for (const auto& r : *m["tr"]->array()) sent.push_back(r);
  ASSERT_EQ(sent.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& t = want[i];
    const JS row(JS::Array{JS(t.n), JS(t.t), JS(t.ar), JS(t.b), JS(t.k), JS(t.p || i == 3 ? 1 : 0)});
    ASSERT_EQ(sent[i].text(), row.text()) << i;
  }
}

// With the reads aside, as in use: a long list is taken over once its rows are in, whole and
// in Serato's order, as a short one is; a list left meanwhile is not taken.
TEST_F(LibSync, ALongListIsReadAsideAndTakenWhole) {
  lib->syncInline = false;
  ASSERT_TRUE(
      scratch.exec("WITH RECURSIVE k(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM k WHERE x < 1500) "
                   "INSERT INTO list_all (asset_id, list_order, is_visible) SELECT 1 + x % 40, 100 "
                   "+ x, 1 FROM k"))
      << scratch.error;
  const auto direct = SeratoDB::init(scratch.file());
  const auto act = direct->active();
  ASSERT_TRUE(act);
  const auto want = direct->tracks(act->table, act->index);
  ASSERT_GT(want.size(), 1000u);
  const std::string line = "LIBRARY: открыт список all «All» (контекст 30, list_all) — " +
                           std::to_string(want.size()) + " треков";
  auto opened = [&] {
    size_t n = 0;
    for (const auto& l : logs) n += l.starts_with(line) ? 1 : 0;
    return n;
  };
  lib->setOpen("usb", true);
  for (int i = 0; i < 2000 && opened() == 0; ++i) {
    clock.advance(15ms);
    std::this_thread::sleep_for(1ms);  // the read aside runs in real time
  }
  ASSERT_EQ(opened(), 1u);
  ASSERT_TRUE(lib->crate);
  EXPECT_EQ(lib->crate->id, "@0");
  ASSERT_EQ(lib->crate->tracks.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(lib->crate->tracks[i].t, want[i].t) << i;
    ASSERT_EQ(lib->crate->tracks.asset(i), want[i].a) << i;
  }
  // Away to another list and back while nothing else changes: the long list is read again.
  activate(31);
  for (int i = 0; i < 2000 && lib->crate->id != "@1"; ++i) {
    clock.advance(15ms);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(lib->crate->id, "@1");
  activate(30);
  for (int i = 0; i < 2000 && opened() < 2; ++i) {
    clock.advance(15ms);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(opened(), 2u);
  EXPECT_EQ(lib->crate->tracks.size(), want.size());
}

Job awaitDone(Task<void> t, bool* done) {
  co_await t;
  *done = true;
}

// The phone numbers Prepare rows by their place from 1 (Serato's list_order counts from 0), and
// a tap on row n goes back to that row: the selection is sent as its row, and gotoPrepare(n)
// aims at the n-th track from where the selection stands.
TEST_F(LibSync, PrepareRowsCountFromOneAndATapLandsOnItsRow) {
  lib->setOpen("usb", true);
  msgs.clear();
  clock.advance(15ms);
  ASSERT_FALSE(msgs.empty());
  const JS prep = msgs.front();
  ASSERT_EQ(jsStr(prep["k"]), "prep");
  // Assets 22 and 23 at list_order 0 and 1 (24 hidden), 23 selected.
  ASSERT_EQ(lib->prepA, (std::vector<int64_t>{22, 23}));
  std::vector<std::string> numbers;
  for (const JS& r : *prep["tr"]->array()) numbers.push_back(r.array()->front().text());
  EXPECT_EQ(numbers, (Strings{"1", "2"}));
  EXPECT_EQ(prep["sel"]->text(), "2");

  struct Aim {
    std::string focus;
    int target, cur;
  };
  std::vector<Aim> aims;
  lib->ways.blindGo = [&](std::string f, std::string, Lib::Pos target, Lib::Pos cur,
                          std::optional<std::string>) -> Task<bool> {
    aims.push_back({f, target(), cur()});
    co_return true;
  };
  for (int n : {1, 2}) {
    bool done = false;
    awaitDone(lib->gotoPrepare(n), &done);
    clock.advance(50ms);
    ASSERT_TRUE(done) << n;
  }
  ASSERT_EQ(aims.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(aims[static_cast<size_t>(i)].focus, "p");
    EXPECT_EQ(aims[static_cast<size_t>(i)].target, i);  // row i + 1
    EXPECT_EQ(aims[static_cast<size_t>(i)].cur, 1);     // the selection's row, 2
  }
  // Row 0 and rows past the list are no rows.
  for (int n : {0, 3}) {
    bool done = false;
    awaitDone(lib->gotoPrepare(n), &done);
    clock.advance(50ms);
    EXPECT_TRUE(done);
  }
  EXPECT_EQ(aims.size(), 2u);
}

// Reading aside, as in use, changes nothing of what the passes do: a script of Serato's commits
// gives the phone the same messages and the log the same lines, in the same order and at the
// same ticks, as passes that read within their tick.
TEST_F(LibSync, ReadsAsideHaveTheEffectsOfReadsInTheTick) {
  const Strings script = {
      "",  // the phone opens its library
      "DELETE FROM selection_asset WHERE assetlist_id IN (12, 13); "
      "UPDATE assetlist_context SET is_active = (id = 12)",
      "INSERT INTO selection_asset VALUES (12, 4)",
      "UPDATE selection_asset SET asset_id = 1 WHERE assetlist_id = 12",
      "UPDATE container SET expanded = 1 - coalesce(expanded, 0) WHERE id = (SELECT min(id) FROM "
      "container WHERE type = 1)",
      "UPDATE assetlist_context SET is_active = (id IN (40, 31))",
      "UPDATE assetlist_context SET is_active = (id = 40)",
      "UPDATE assetlist_context SET is_active = (id IN (40, 32))",
      "UPDATE list_prepare SET is_visible = 1",
      "UPDATE assetlist_context SET is_active = (id = 13)",
  };
  auto transcript = [&](bool inTick) {
    core->lib.reset();
    lib.reset();
    for (const auto& f : {Lib::EXP_FILE(), Lib::FOCUS_FILE(), Lib::STEP_FILE()})
      std::filesystem::remove(f);
    Scratch db{MASTER_203_HOME};
    make();
    lib->dbFile = db.file();
    lib->syncInline = inTick;
    msgs.clear();
    logs.clear();
    Strings out;
    lib->setOpen("usb", true);
    for (const auto& sql : script) {
      if (!sql.empty()) {
        EXPECT_TRUE(db.exec(sql)) << db.error;
      }
      for (int tick = 0; tick < 70; ++tick) {
        run(15ms);
        for (const auto& m : msgs) out.push_back(std::to_string(tick) + " " + m.text());
        for (const auto& l : logs)
          if (!l.starts_with("LIBRARY: замер")) out.push_back(std::to_string(tick) + " " + l);
        msgs.clear();
        logs.clear();
      }
      out.push_back("--");
    }
    return out;
  };
  const Strings inTick = transcript(true);
  EXPECT_EQ(transcript(false), inTick);
  // The script reached every kind of change.
  std::string all;
  for (const auto& l : inTick) all += l + "\n";
  for (const char* seen : {R"("k":"prep")", R"("k":"crates")", R"("k":"cur")", R"("k":"tracks")",
                           "открыт список crate", "открыт список itunes", "открыт список other"})
    EXPECT_NE(all.find(seen), std::string::npos) << seen;
}

// A commit while a pass reads aside is never lost: the pass stands for the version the main
// queue saw before the reads began, so the next tick reads again. Serato commits while a pass's
// reads are held open, once they have read the selection it moves.
TEST_F(LibSync, ACommitDuringAReadAsideIsTakenByALaterPass) {
  lib->syncInline = false;
  ASSERT_TRUE(
      scratch.exec("PRAGMA busy_timeout = 5000; DELETE FROM selection_asset WHERE "
                   "assetlist_id = 30; INSERT INTO selection_asset VALUES (30, 1)"))
      << scratch.error;
  lib->setOpen("usb", true);
  run(1s);
  ASSERT_TRUE(lib->crate);
  ASSERT_EQ(lib->crate->id, "@0");
  auto numberOf = [&](int asset) {
    const auto& rows = lib->crate->tracks;
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows.asset(i) == asset) return rows.n(i);
    return -1;
  };
  auto selectSql = [](int asset) {
    return "UPDATE selection_asset SET asset_id = " + std::to_string(asset) +
           " WHERE assetlist_id = 30";
  };
  std::atomic<int> during{0};  // the asset Serato selects during the next pass's reads
  std::atomic<bool> committed{false};
  lib->readHook = [&](const char* step) {
    if (std::string_view(step) != "done") return;
    if (const int asset = during.exchange(0)) committed = scratch.exec(selectSql(asset));
  };
  for (int asset = 2; asset < 40; asset += 2) {
    ASSERT_TRUE(scratch.exec(selectSql(asset))) << scratch.error;
    during = asset + 1;
    run(60ms);
    ASSERT_TRUE(committed.exchange(false)) << asset;
    ASSERT_TRUE(lib->dbAct);
    EXPECT_EQ(lib->dbAct->sel, asset + 1);
    ASSERT_TRUE(lib->cur);
    EXPECT_EQ(*lib->cur, numberOf(asset + 1));
    EXPECT_FALSE(lib->dbBehind());
  }
  lib->readHook = nullptr;
}

// A pass whose connection was dropped while it read (the file was replaced) speaks for a
// database no longer open: it is not taken, and the file in its place is read at once, not
// only once Serato commits again.
TEST_F(LibSync, APassOfAConnectionDroppedMeanwhileIsNotTaken) {
  lib->syncInline = false;
  ASSERT_TRUE(
      scratch.exec("DELETE FROM selection_asset WHERE assetlist_id = 30; "
                   "INSERT INTO selection_asset VALUES (30, 1)"))
      << scratch.error;
  Scratch next(MASTER_203_HOME, scratch.dir() + "/next.sqlite");
  ASSERT_TRUE(
      next.exec("DELETE FROM selection_asset WHERE assetlist_id = 30; "
                "INSERT INTO selection_asset VALUES (30, 5)"))
      << next.error;
  lib->setOpen("usb", true);
  run(1s);
  ASSERT_TRUE(lib->crate);
  ASSERT_TRUE(lib->dbAct);
  ASSERT_EQ(lib->dbAct->sel, 1);
  std::atomic<bool> held{false}, go{false};
  lib->readHook = [&](const char* step) {
    if (std::string_view(step) != "done" || held.exchange(true)) return;
    for (int i = 0; i < 10000 && !go; ++i) std::this_thread::sleep_for(1ms);
  };
  lib->sdbVer.reset();  // a pass is due, as after a read cut short
  clock.advance(15ms);
  for (int i = 0; i < 10000 && !held; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(held);
  lib->readHook = nullptr;
  std::filesystem::rename(scratch.dir() + "/next.sqlite", scratch.file());
  lib->seratoConnected();  // the next tick looks at the file at once
  clock.advance(15ms);
  ASSERT_FALSE(lib->sdb);
  msgs.clear();
  go = true;
  for (int i = 0; i < 10000 && lib->syncing; ++i) {
    std::this_thread::sleep_for(1ms);
    clock.advance(0ms);
  }
  EXPECT_FALSE(lib->sdbVer);
  EXPECT_TRUE(msgs.empty());
  run(1s);
  ASSERT_TRUE(lib->sdb);
  ASSERT_TRUE(lib->dbAct);
  EXPECT_EQ(lib->dbAct->sel, 5);
}

// A search text a read could not get (it met Serato's lock) is no search: the phone keeps the
// one it has and is sent nothing, and the pass is read again once the lock has gone.
TEST_F(LibSync, ASearchTextNotReadIsNotAnEmptyOne) {
  ASSERT_TRUE(
      scratch.exec("UPDATE assetlist_context SET filter_raw_text = 'house' WHERE id = 30; "
                   "DELETE FROM selection_asset WHERE assetlist_id = 30"))
      << scratch.error;
  lib->setOpen("usb", true);
  clock.advance(1s);
  ASSERT_EQ(lib->seratoQuery, "house");
  bool locked = false;
  lib->readHook = [&](const char* step) {
    if (std::string_view(step) == "search" && !locked) locked = scratch.exec("BEGIN EXCLUSIVE");
  };
  ASSERT_TRUE(scratch.exec("INSERT INTO selection_asset VALUES (30, 3)")) << scratch.error;
  msgs.clear();
  clock.advance(15ms);
  ASSERT_TRUE(locked) << scratch.error;
  lib->readHook = nullptr;
  ASSERT_TRUE(scratch.exec("COMMIT")) << scratch.error;
  clock.advance(1s);
  for (const auto& m : msgs) EXPECT_NE(jsStr(m["k"]), "sq") << m.text();
  EXPECT_EQ(lib->seratoQuery, "house");
  EXPECT_TRUE(lib->searchOn);
  ASSERT_TRUE(lib->dbAct);
  EXPECT_EQ(lib->dbAct->sel, 3);
}

// Without an active list, the cursor stays on the special row beside the last one shown (step
// 10): Stems after iTunes; a jump expected to a row without a list wins over that.
TEST_F(LibSync, ASpecialRowWithoutAListIsChosenBesideTheLastOne) {
  lib->setOpen("usb", true);
  show(31);  // iTunes
  clock.advance(1s);
  ASSERT_TRUE(lib->crate);
  EXPECT_EQ(lib->crate->id, "@1");
  const int stems = lib->visPos("@2");
  msgs.clear();
  cmds();
  show(-1);
  clock.advance(100ms);
  EXPECT_FALSE(lib->crate);
  EXPECT_TRUE(lib->onSpecial);
  EXPECT_EQ(lib->curVis(), stems);
  Strings sent;
  for (const auto& m : msgs) sent.push_back(m.text());
  EXPECT_EQ(sent, Strings{R"({"k":"sel","i":)" + std::to_string(lib->index()) + "}"});
  EXPECT_TRUE(cmds().empty());  // still in database mode: no "db 0"
  EXPECT_TRUE(lib->dbActNoList);

  // Back on a list, then none again with a jump to Stems expected: Stems, though All is beside.
  show(30);
  clock.advance(1s);
  ASSERT_TRUE(lib->crate);
  EXPECT_EQ(lib->crate->id, "@0");
  lib->jumpExpect = Lib::JumpExpect{"@2", nowMs()};
  show(-1);
  clock.advance(100ms);
  EXPECT_EQ(lib->curVis(), stems);
  // Nothing to choose (no jump, no listless row beside All): database mode ends.
  show(30);
  clock.advance(1s);
  lib->jumpExpect.reset();
  lib->onSpecial = false;
  ASSERT_TRUE(scratch.exec("UPDATE assetlist_context SET is_active = 0")) << scratch.error;
  cmds();
  clock.advance(100ms);
  EXPECT_FALSE(lib->dbAct);
}

// A list that is no crate and no special list: the phone sees it as "Search".
TEST_F(LibSync, AnotherKindOfListIsASearch) {
  lib->setOpen("usb", true);
  show(32);
  clock.advance(1s);
  ASSERT_TRUE(lib->crate);
  EXPECT_EQ(lib->crate->id, "db:null");
  EXPECT_EQ(lib->crate->name, "Search");
  EXPECT_TRUE(lib->seratoSearching);
  EXPECT_EQ(count("LIBRARY: открыт список other «?» (контекст 32, list_expr)"), 1u);
}

// A favourite crate shows twice in the panel: the row the user jumped to, else the one nearer
// the last highlight.
TEST_F(LibSync, AFavouriteCrateOpensOnTheRowJumpedTo) {
  lib->setOpen("usb", true);
  clock.advance(1s);
  ASSERT_TRUE(lib->crate);
  const auto vis = lib->visible();
  int favRow = -1, treeRow = -1;
  for (size_t i = 0; i < vis.size(); ++i) {
    if (vis[i].name != "Deep House") continue;
    (vis[i].fav ? favRow : treeRow) = static_cast<int>(i);
  }
  ASSERT_GE(favRow, 0);
  ASSERT_GE(treeRow, 0);
  const std::string treeId = vis[static_cast<size_t>(treeRow)].id;
  const std::string favId = vis[static_cast<size_t>(favRow)].id;
  struct Case {
    std::optional<std::string> jump;
    int lastVis;
    bool onFav;
  } cases[] = {
      {favId, treeRow, true},   // the jump wins over nearness
      {treeId, favRow, false},
      {std::nullopt, favRow, true},  // no jump: the nearer row
      {std::nullopt, treeRow, false},
  };
  for (const auto& c : cases) {
    show(30);
    clock.advance(1s);
    lib->lastVis = c.lastVis;
    if (c.jump) lib->jumpExpect = Lib::JumpExpect{*c.jump, nowMs()};
    show(12);
    clock.advance(1s);
    ASSERT_TRUE(lib->crate);
    EXPECT_EQ(lib->crate->name, "Deep House");
    EXPECT_EQ(lib->onFav, c.onFav) << (c.jump ? *c.jump : "-") << " " << c.lastVis;
    EXPECT_EQ(lib->curVis(), c.onFav ? favRow : treeRow);
    lib->jumpExpect.reset();
  }
}

// ---- knob moves judged on the database's lists ----

Job awaitResult(Task<bool> t, std::optional<bool>* out) { *out = co_await t; }

// Serato commits the list a knob move reached 150 ms after the move; the database takes a list
// over only once it stayed 300 ms, after the knob's usual 400 ms landing window.
class KnobOnTheDatabase : public LibSync {
 protected:
  void SetUp() override {
    LibSync::SetUp();
    lib->toBridge = [this](const JS& b) {
      const std::string midi = b["midi"]->text();
      if (midi.starts_with("[[156,48,")) ++tabs;
      if (!midi.starts_with("[[188,26,")) return;
      ++knobs;
      if (serato.empty()) return;
      for (const auto& [ms, sql] : serato.front())
        Queue::main().asyncAfter(std::chrono::milliseconds(ms),
                                 [this, sql] { ASSERT_TRUE(scratch.exec(sql)) << scratch.error; });
      serato.erase(serato.begin());
    };
    ASSERT_TRUE(scratch.exec("DELETE FROM selection_asset WHERE assetlist_id = 30; "
                             "INSERT INTO selection_asset VALUES (30, 7)"))
        << scratch.error;
    lib->setOpen("usb", true);
    clock.advance(1s);
    ASSERT_TRUE(lib->crate);
    ASSERT_EQ(lib->crate->id, "@0");
    ASSERT_TRUE(lib->cur);
  }
  std::optional<bool> finish(Task<bool> t) {
    std::optional<bool> got;
    awaitResult(std::move(t), &got);
    for (int i = 0; !got && i < 4000; ++i) clock.advance(5ms);
    return got;
  }
  static std::string activeSql(int ctx) {
    return "UPDATE assetlist_context SET is_active = (id = " + std::to_string(ctx) + ")";
  }
  // What Serato writes after each knob move (ms after the move, SQL), in order.
  std::vector<std::vector<std::pair<int, std::string>>> serato;
  int knobs = 0, tabs = 0;
};

TEST_F(KnobOnTheDatabase, ACrateReachedIsJudgedOnceItsListIsTaken) {
  const std::string house = "House", all = "@0";
  ASSERT_GE(lib->visPos(house), 0);
  struct Case {
    const char* name;
    std::string to;
    std::vector<std::pair<int, std::string>> serato;
  } cases[] = {
      {"committed 150 ms after the move", house, {{150, activeSql(13)}}},
      // Serato holds its write lock for 600 ms: no pass can read the database meanwhile.
      {"written under a lock", all, {{100, "BEGIN EXCLUSIVE; " + activeSql(30)}, {700, "COMMIT"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serato = {c.serato};
    knobs = 0;
    const std::string label = "крейт " + c.to;
    EXPECT_EQ(finish(lib->jumpTo(label, [&] { return lib->visPos(c.to); }, [&] { return lib->curVis(); }, c.to)),
              true);
    EXPECT_EQ(count("LIBRARY: " + label + " — ручкой"), 1u);
    EXPECT_EQ(count("LIBRARY: " + label + " — ручка "), 0u);
    EXPECT_EQ(lib->crate->id, c.to);
    EXPECT_EQ(knobs, 1);
  }
}

// A blind move to a crate that Serato commits only after the knob's landing window: it is
// waited for and then lands, with no Tab (which would take the focus off the crate panel);
// a move that never shows is still followed by its Tabs.
TEST_F(KnobOnTheDatabase, ALateCommitIsNoMoveThatMissed) {
  const std::string house = "House";
  struct Case {
    const char* name;
    std::vector<std::vector<std::pair<int, std::string>>> serato;
    bool lands;
    int tabs;
  } cases[] = {
      {"never committed", {}, false, 4},
      {"committed 900 ms after the move", {{{900, activeSql(13)}}}, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serato = c.serato;
    knobs = tabs = 0;
    lib->focus = "c";
    const size_t from = logs.size();
    EXPECT_EQ(finish(lib->blindGo("c", "крейт House", [&] { return lib->visPos(house); },
                                  [&] { return lib->curVis(); }, house)),
              c.lands);
    size_t nothing = 0;
    for (size_t i = from; i < logs.size(); ++i)
      nothing += logs[i].find("крейт House — ничего не сдвинулось") != std::string::npos;
    EXPECT_EQ(nothing, static_cast<size_t>(c.tabs));
    EXPECT_EQ(tabs, c.tabs);
    EXPECT_EQ(lib->crate->id, c.lands ? house : "@0");
    if (c.lands) {
      EXPECT_EQ(knobs, 1);
      EXPECT_EQ(lib->focus, "c");
    }
  }
}

// Going to a track while Serato's focus is on the crates: the knob opens another crate, which
// shows only once its list is taken; the crate panel is put back, one Tab, then the landing.
// The crate reached may show a cursor of its own (Serato keeps one per list): no correcting
// move is made in it.
TEST_F(KnobOnTheDatabase, TheCratePanelHadTheFocus) {
  const struct {
    const char* name;
    std::string house;  // House's own cursor
  } cases[] = {
      {"the crate reached shows no cursor", ""},
      {"the crate reached shows its own cursor", "INSERT INTO selection_asset VALUES (13, 3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(scratch.exec("DELETE FROM selection_asset WHERE assetlist_id IN (13, 30); "
                             "INSERT INTO selection_asset VALUES (30, 7); " +
                             c.house))
        << scratch.error;
    clock.advance(1s);
    ASSERT_EQ(lib->crate->id, "@0");
    lib->focus = "t";
    knobs = tabs = 0;
    const size_t from = logs.size();
    auto logged = [&](const std::string& prefix) {
      return std::count_if(logs.begin() + static_cast<ptrdiff_t>(from), logs.end(),
                           [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    };
    const auto& rows = lib->crate->tracks;
    int target = 0;
    while (static_cast<size_t>(target) < rows.size() && rows.asset(static_cast<size_t>(target)) != 5)
      ++target;
    ASSERT_LT(target, static_cast<int>(rows.size()));
    ASSERT_NE(lib->trackIndex(lib->cur), target);
    serato = {{{150, activeSql(13)}},
              {{150, activeSql(30)}},
              {{150, "UPDATE selection_asset SET asset_id = 5 WHERE assetlist_id = 30"}}};
    EXPECT_EQ(finish(lib->blindGo("t", "трек", [target] { return target; },
                                  [this] { return lib->trackIndex(lib->cur); }, std::nullopt)),
              true);
    EXPECT_EQ(logged("LIBRARY: трек — фокус был на крейтах: крейт назад и TAB"), 1);
    EXPECT_EQ(logged("LIBRARY: назад к крейту — ручкой"), 1);
    EXPECT_EQ(logged("LIBRARY: трек — ручкой"), 1);
    EXPECT_EQ(logged("LIBRARY: трек — ничего не сдвинулось"), 0);
    EXPECT_EQ(knobs, 3);
    EXPECT_EQ(tabs, 1);
    EXPECT_EQ(lib->crate->id, "@0");
    EXPECT_EQ(lib->focus, "t");
  }
}

}  // namespace
}  // namespace marovek::test
