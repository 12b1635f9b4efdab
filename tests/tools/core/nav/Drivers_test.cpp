// The job queue and the drivers for tracks, crates and Prepare rows, with fake ways of moving
// the cursor that record the order in which the drivers try them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tools/core/nav/JobsUtil.h"

namespace marovek::test {
namespace {

using Strings = std::vector<std::string>;

// The name is what follows the last "%%", so "A%%x" is named "x"; an id without "%%" is its own
// name. The depth is not counted from the id, so the caller has to pass 1 for "A%%x".
PanelItem crateRow(std::string id, int depth = 0, bool smart = false) {
  auto at = id.rfind("%%");
  std::string name = at == std::string::npos ? id : id.substr(at + 2);
  return PanelItem{id, name, depth, smart, false, std::nullopt, false};
}

class Jobs : public ::testing::Test, public JobsFixture {
 protected:
  void SetUp() override { start(); }
};

// A is already running when B and C arrive, so it is not cut off: it sleeps out its 100 ms and
// only then sees that it was superseded. B is still waiting when C replaces it, so it leaves no
// trace at all.
TEST_F(Jobs, OnlyTheNewestOfTheWaitingRequestsRuns) {
  Strings trace;
  auto job = [&](std::string name) {
    // The name is captured by value because the parameter of the outer call is gone by the time
    // the queue runs the job; the trace lives as long as the test.
    return [&trace, name, this]() -> Task<void> {
      trace.push_back(name + " runs");
      co_await lib->sleep(100);
      trace.push_back(name + (lib->navCancelled() ? " superseded" : " ends"));
    };
  };
  lib->nav(job("A"));
  EXPECT_TRUE(trace.empty());  // later, on the main queue
  run(0);
  EXPECT_EQ(trace, Strings{"A runs"});
  lib->nav(job("B"));
  lib->nav(job("C"));
  // Long enough for the rest of A's sleep and for the whole of C, which starts only after A has
  // ended.
  run(500);
  EXPECT_EQ(trace, (Strings{"A runs", "A superseded", "C runs", "C ends"}));
  // Requests are numbered as they are made: C is the third, though only two jobs ran. The running
  // number equals the newest one again, so nothing counts as cancelled.
  EXPECT_EQ(lib->navRun, 3);
  EXPECT_FALSE(lib->navCancelled());
}

// The fake clock makes the wait exact: with the knob free 400 ms after t0, the job has not begun
// at 399 and begins at 400.
TEST_F(Jobs, AJobWaitsForTheKnobOnTheMonotonicClock) {
  double began = -1;
  const double t0 = Lib::monoMs();
  lib->knobFreeAt = t0 + 400;
  clock.setWallMs(nowMs() - 3600000);  // a wall-clock step back holds nothing
  lib->nav([&]() -> Task<void> {
    began = Lib::monoMs();
    co_return;
  });
  run(399);
  EXPECT_EQ(began, -1);
  run(1);
  EXPECT_EQ(began, t0 + 400);
  // A request during that wait lets the waiting job start, but cancelled from its first look.
  lib->knobFreeAt = Lib::monoMs() + 200;
  // Left unset until the job looks, so a job that never started would fail the check below instead
  // of passing for one that was not cancelled.
  std::optional<bool> seen;
  lib->nav([&]() -> Task<void> {
    seen = lib->navCancelled();
    co_return;
  });
  // Halfway through the 200 ms wait comes the newer request; the next 200 ms go past the end of
  // the wait.
  run(100);
  lib->nav([]() -> Task<void> { co_return; });
  run(200);
  EXPECT_EQ(seen, true);
}

// The same request is made twice with Serato's process known. Without the database the focus stays
// unknown; with it the focus is taken to be on the tracks, as after a launch.
TEST_F(Jobs, InitialFocusOnlyWithTheDatabase) {
  lib->process = [] { return SeratoHost::Proc{4242, nowMs() - 1000}; };
  lib->nav([]() -> Task<void> { co_return; });
  run(10);
  EXPECT_EQ(lib->focus, "");
  lib->db = true;
  lib->dbActNoList = true;
  lib->nav([]() -> Task<void> { co_return; });
  run(10);
  EXPECT_EQ(lib->focus, "t");
  EXPECT_TRUE(logged("LIBRARY: фокус — как после запуска Serato: треки"));
}

TEST_F(Jobs, SleepTakesNegativeAndNaNAsNothing) {
  int after = 0;
  // A coroutine lambda reaches its captures through the closure object, so this closure must
  // outlive the detached tasks; it does, as a local of the test.
  auto job = [&](double ms) -> Task<void> {
    co_await lib->sleep(ms);
    ++after;
  };
  Lib::detach(job(-5));
  Lib::detach(job(std::nan("")));
  // Both tasks are through before the clock has been run at all: the sleep of nothing does not
  // even wait for a turn of the queue.
  EXPECT_EQ(after, 2);
  Lib::detach(job(20));
  run(19);
  EXPECT_EQ(after, 2);
  run(1);
  EXPECT_EQ(after, 3);
}

TEST_F(Jobs, TheCoreClosuresQueueTheDrivers) {
  ASSERT_TRUE(core->libGoto && core->libGotoCrate && core->libPrepare && core->libToggleCrate);
  core->libGoto(5);
  run(10);
  EXPECT_TRUE(logged("LIBRARY: к треку — крейт неизвестен"));
  EXPECT_EQ(lib->navGen, 1);
  core->libGotoCrate(99);  // outside the panel: nothing
  core->libPrepare(1);     // outside the Prepare list: nothing
  run(10);
  // The two requests outside their lists still count as requests, which takes the number from 1 to
  // 3, but neither starts a chase.
  EXPECT_EQ(lib->navGen, 3);
  EXPECT_EQ(lib->chaseId, 0);
}

// ---- drivers with fake ways ----

class Drivers : public Jobs {
 protected:
  void SetUp() override {
    Jobs::SetUp();
    fakes();
  }
  // Puts in the recording ways. It is apart from SetUp so that a test which swaps one of them for
  // its own can call it again to get the full set back.
  void fakes() {
    auto& w = lib->ways;
    w.tabTo = [this](std::string area) -> Task<bool> {
      trace.push_back("tab " + area);
      const bool ok = take("tab");
      if (ok) lib->focus = area;  // as the real switch does
      co_return ok;
    };
    // The two positions are ignored. The expected id is written after the label when there is one,
    // hence "blind c крейт B B": the label "крейт B", then the id "B".
    w.blindGo = [this](std::string focus, std::string label, Lib::Pos, Lib::Pos,
                       std::optional<std::string> expect) -> Task<bool> {
      trace.push_back("blind " + focus + " " + label + (expect ? " " + *expect : ""));
      co_return take("blind");
    };
    w.jumpTo = [this](std::string label, Lib::Pos target, Lib::Pos cur,
                      std::optional<std::string>) -> Task<bool> {
      // Cursor and target are asked for at the moment of the call and are places counted from 0:
      // going from track 2 to track 3 reads "1→2".
      trace.push_back("knob " + label + " " + std::to_string(cur()) + "→" + std::to_string(target()));
      co_return take("knob");
    };
    w.clickTo = [this](std::string area, std::string label, Lib::RowMatch test, int targetIdx, std::optional<std::string>) -> Task<bool> {
      ++lib->chaseId;  // as the click does
      // Kept after the job has ended, so that a test can try texts and icons on the match the
      // driver handed over.
      lastTest = test;
      trace.push_back("click " + area + " " + label + " " + std::to_string(targetIdx));
      co_return take("click");
    };
    w.keyGotoCrate = [this](std::string id, std::string, int) -> Task<bool> {
      trace.push_back("keys " + id);
      co_return take("keys");
    };
  }
  // The answer of a way: true when listed in `wins`; a way in `cancels` also makes a newer
  // request meanwhile.
  bool take(const std::string& way) {
    // Only the request number moves; no job is queued. The way may still answer false, so the
    // driver has to tell being superseded from a plain failure, and the cases expect silence for
    // it.
    if (cancels.count(way)) ++lib->navGen;
    return wins.count(way) > 0;
  }
  // Starts each job with an empty trace and empty log. The 10 ms are enough for the fakes, which
  // answer at once, but a chase or walk that the job sets off goes on after this returns.
  void go(std::function<Task<void>()> job) {
    trace.clear();
    logs.clear();
    lib->nav(std::move(job));
    run(10);
  }
  // Opens a crate whose tracks have the given numbers in the given order. With {1, 2, 3}, track 3
  // is at place 2, which is the index the click cases expect.
  void tracks(std::vector<int> numbers, bool byTitle = false) {
    Lib::OpenCrate c{"Deep", "Deep", byTitle, false, {}};
    for (int n : numbers) {
      Library::Track t;
      t.n = n;
      t.t = "Title " + std::to_string(n);
      c.tracks.push_back(t);
    }
    lib->crate = c;
  }
  // The time of the last sign of life is fresh in both states; the silent watcher differs by its
  // process, its running flag and its focus time.
  void watcherAlive(bool on) {
    lib->watchProc = on ? 1 : 0;
    lib->watchRunning = on;
    lib->watchFocusAt = on ? nowMs() : 0;
    lib->watchSeen = nowMs();
  }
  // The flag was raised by hand with no watcher process behind it, so it is lowered before the
  // fixture is taken apart.
  void TearDown() override { lib->watchRunning = false; }

  Strings trace;
  std::set<std::string> wins, cancels;
  Lib::RowMatch lastTest;
};

// Each case gives the state before the request, the ways that succeed or are superseded, and the
// exact trace and log that must follow. An empty log expectation is a check too: the job has to
// end without a line.
TEST_F(Drivers, GoingToATrackTriesTheWaysInOrder) {
  struct Case {
    const char* name;
    bool db;
    bool watcher;
    std::string focus;
    // The number of the track under the cursor, not its place in the list; unset means the cursor
    // is unknown.
    std::optional<int> cur;
    bool dead;
    bool byTitle;
    int n;
    std::set<std::string> wins, cancels;
    Strings trace;
    Strings logs;
  } cases[] = {
      {"database: blind only", true, true, "c", 2, false, false, 3, {}, {}, {"blind t трек #3"},
       {"LIBRARY: к треку #3 — по базе не вышло (фокус c)"}},
      {"database: superseded blind is silent", true, true, "", 2, false, false, 3, {}, {"blind"},
       {"blind t трек #3"}, {}},
      {"database: number not in the crate", true, true, "t", 2, false, false, 9, {}, {}, {},
       {"LIBRARY: к треку #9 — курсор трека в базе неизвестен"}},
      {"database: cursor unknown", true, true, "t", std::nullopt, false, false, 3, {}, {}, {},
       {"LIBRARY: к треку #3 — курсор трека в базе неизвестен"}},
      {"database: dead knob", true, true, "t", 2, true, false, 3, {}, {}, {},
       {"LIBRARY: к треку #3 — ручка браузера не двигает курсор (основной контроллер подключён?)"}},
      {"tab fails: no knob, click next", false, true, "c", 2, false, false, 3, {"click"}, {},
       {"tab t", "click t трек #3 2"}, {}},
      {"tab works: knob", false, true, "c", 2, false, false, 3, {"tab", "knob"}, {},
       {"tab t", "knob трек #3 1→2"}, {}},
      {"focus and cursor unknown: click first", false, true, "", std::nullopt, false, false, 3,
       {"click"}, {}, {"click t трек #3 2"}, {}},
      {"by title: the title column", false, true, "", std::nullopt, false, true, 3, {"click"}, {},
       {"click s трек «Title 3» 2"}, {}},
      {"click fails, not on tracks", false, true, "c", std::nullopt, false, false, 3, {}, {},
       {"click t трек #3 2"}, {"LIBRARY: доезд к треку — курсор неизвестен или фокус не на треках"}},
      {"click fails on tracks: chase", false, true, "t", 2, false, false, 3, {}, {},
       {"knob трек #3 1→2", "click t трек #3 2"}, {"LIBRARY: доезд (трек #3) ▼1 (осталось +1)"}},
      {"superseded tab ends silently", false, true, "c", 2, false, false, 3, {}, {"tab"}, {"tab t"},
       {}},
      {"superseded knob ends silently", false, true, "t", 2, false, false, 3, {}, {"knob"},
       {"knob трек #3 1→2"}, {}},
      {"watcher silent: blind", false, false, "t", 2, false, false, 3, {}, {},
       {"blind t трек #3"}, {"LIBRARY: к треку #3 — без экрана не вышло (фокус t)"}},
      {"watcher silent, dead knob: the knob way decides for itself", false, false, "t", 2, true,
       false, 3, {}, {}, {"knob трек #3 1→2", "click t трек #3 2"},
       {"LIBRARY: доезд (трек #3) ▼1 (осталось +1)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tracks({1, 2, 3}, c.byTitle);
    lib->db = c.db;
    lib->dbActNoList = c.db;
    watcherAlive(c.watcher);
    lib->focus = c.focus;
    lib->cur = c.cur;
    lib->jumpDead = c.dead;
    // Stamped at the start of each case, so that the dead mark is fresh however far the clock has
    // run in the cases before.
    lib->jumpDeadAt = Lib::monoMs();
    wins = c.wins;
    cancels = c.cancels;
    go([this, n = c.n] { return lib->gotoTrack(n); });
    EXPECT_EQ(trace, c.trace);
    // Compared 10 ms after the request, so of a chase only its first line is in the table; the
    // lines that follow fall into the long run below and are cleared by the next request.
    EXPECT_EQ(logs, c.logs);
    run(10000);  // lets a chase end
  }
  // No crate: only the one line.
  lib->crate.reset();
  go([this] { return lib->gotoTrack(3); });
  EXPECT_TRUE(trace.empty());
  EXPECT_EQ(logs, Strings{"LIBRARY: к треку — крейт неизвестен"});
}

// Spaces around the number and leading zeros are accepted; a fifth digit, a letter, a sign or an
// empty cell makes the text no track number.
TEST_F(Drivers, TheNumberColumnCountsOnlyOneToFourDigits) {
  struct Case {
    const char* text;
    std::optional<int> n;
  } cases[] = {{"12", 12}, {" 7 ", 7}, {"0042", 42}, {"12345", std::nullopt}, {"1a", std::nullopt},
               {"", std::nullopt}, {"-3", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(Lib::trackCell(c.text), c.n) << c.text;
  tracks({1, 2, 3});
  // With the focus unknown the driver goes straight to the click, which is what hands the match
  // over to the fake. The click fails, but the match stays for the checks below.
  lib->focus = "";
  watcherAlive(true);
  go([this] { return lib->gotoTrack(3); });
  ASSERT_TRUE(lastTest);
  EXPECT_TRUE(lastTest(" 3", std::nullopt).target);
  // The whole number is compared: "30" begins with 3 and is still not track 3.
  EXPECT_FALSE(lastTest("30", std::nullopt).target);
  // The same match places a row for the scroll.
  EXPECT_EQ(lastTest(" 3", std::nullopt).index, 2);
  EXPECT_EQ(lastTest(" 2", std::nullopt).index, 1);
  // No track 30 in this crate, so the row has no place and cannot tell the scroll where it stands.
  EXPECT_EQ(lastTest("30", std::nullopt).index, -1);
}

class CrateDrivers : public Drivers {
 protected:
  void SetUp() override {
    Drivers::SetUp();
    lib->refreshSpecials();
    // Later than any reading of the clock, so by its age this list cannot count as outdated during
    // a test. The same holds for the crate list below.
    lib->spAt = 1e300;
    // Panel: @0 All, @1 iTunes, @2 Stems, A, A%%x, B, smart:B; the same from the crate files
    // and from the database.
    lib->dbList = {crateRow("A"), crateRow("A%%x", 1), crateRow("B"), crateRow("smart:B", 0, true)};
    // The helper would name it "smart:B", as the id has no "%%". On the screen it reads "B", the
    // same as the plain crate, and the test by icon needs that clash.
    lib->dbList[3].name = "B";
    lib->list = lib->dbList;
    lib->listAt = 1e300;
    lib->panelChanged();
    // With A open every row is shown, so a row has the same place in the full panel and in the
    // shown list: A is 3, A%%x 4, B 5, smart:B 6.
    lib->expanded = {"A"};
  }
  // Puts the cursor on a crate by making it the open one; the special-row flag has to go down too,
  // or the cursor would still count as being on a special row.
  void on(const std::string& id) {
    lib->onSpecial = false;
    lib->crate = Lib::OpenCrate{id, id, false, false, {}};
  }
  void dbMode(bool on) {
    lib->db = on;
    lib->dbActNoList = on;
  }
};

TEST_F(CrateDrivers, GoingToACrateTriesTheWaysInOrder) {
  struct Case {
    const char* name;
    bool db;
    bool watcher;
    std::string focus;
    std::string curId;  // "" none
    bool dead;
    // A place in the panel: 0 is the special row All, 5 is the plain crate B. From A at place 3
    // there are two rows to go, hence "▼2" with +2 left.
    int row;
    std::set<std::string> wins, cancels;
    Strings trace;
    Strings logs;
  } cases[] = {
      {"database: blind", true, true, "t", "A", false, 5, {}, {}, {"blind c крейт B B"},
       {"LIBRARY: крейт B — по базе не вышло (фокус t)"}},
      {"database: a special row by its name", true, true, "", "A", false, 0, {}, {}, {"blind c All @0"},
       {"LIBRARY: All — по базе не вышло (фокус ?)"}},
      {"database: dead knob", true, true, "c", "A", true, 5, {}, {}, {},
       {"LIBRARY: крейт B — ручка браузера не двигает курсор (основной контроллер подключён?)"}},
      {"database: cursor unknown", true, true, "c", "", false, 5, {}, {}, {},
       {"LIBRARY: крейт B — место курсора в панели неизвестно (цель 5, курсор -1)"}},
      {"no database, on crates: click first", false, true, "c", "A", false, 5, {"click"}, {},
       {"click c крейт B 5"}, {}},
      {"no database, on tracks, dead: no tab", false, true, "t", "A", true, 5, {}, {},
       {"click c крейт B 5"}, {"LIBRARY: доезд к крейту — фокус Serato не на крейтах, не трогаю"}},
      {"tab then click then chase", false, true, "t", "A", false, 5, {"tab"}, {},
       {"tab t", "click c крейт B 5"}, {"LIBRARY: доезд (крейт B) ▼2 (осталось +2)"}},
      {"superseded click ends silently", false, true, "c", "A", false, 5, {}, {"click"},
       {"click c крейт B 5"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dbMode(c.db);
    watcherAlive(c.watcher);
    lib->focus = c.focus;
    if (c.curId.empty())
      lib->crate.reset();
    else
      on(c.curId);
    lib->jumpDead = c.dead;
    lib->jumpDeadAt = Lib::monoMs();
    wins = c.wins;
    cancels = c.cancels;
    // The tab fake reports "t" as its area; the crate driver asks for "c".
    go([this, row = c.row] { return lib->gotoCrate(row, {}); });
    // Brings the recorded area to the spelling used in the table before the two are compared.
    for (auto& t : trace)
      if (t == "tab c") t = "tab t";
    EXPECT_EQ(trace, c.trace);
    EXPECT_EQ(logs, c.logs);
    run(10000);
  }
}

// The request counts rows of the full panel, where A%%x is 4, while places for the cursor count
// shown rows only. With A collapsed the target has none, hence -1, and B moves up from 5 to 4.
TEST_F(CrateDrivers, AHiddenTargetUnderTheDatabaseIsTargetMinusOne) {
  dbMode(true);
  lib->expanded.clear();
  on("B");
  go([this] { return lib->gotoCrate(4, {}); });  // A%%x, under collapsed A
  EXPECT_TRUE(trace.empty());
  EXPECT_EQ(logs, Strings{"LIBRARY: крейт x — место курсора в панели неизвестно (цель -1, курсор 4)"});
}

TEST_F(CrateDrivers, DatabaseModeReachedDuringTheTabUsesKnobAndKeys) {
  lib->focus = "t";
  on("A");
  watcherAlive(true);
  wins = {"tab"};
  // The database mode is off when the job starts and comes on inside the tab, so the driver must
  // look at the mode again afterwards. That is how the knob and the keys get their turn before the
  // click.
  lib->ways.tabTo = [this](std::string) -> Task<bool> {
    trace.push_back("tab");
    dbMode(true);
    co_return true;
  };
  go([this] { return lib->gotoCrate(5, {}); });
  EXPECT_EQ(trace, (Strings{"tab", "knob крейт B 3→5", "keys B", "click c крейт B 5"}));
}

// The delay before the action tells which way succeeded: 150 ms after blind, knob or keys, 250
// after a click, and 450 after a click that the database has to confirm.
TEST_F(CrateDrivers, TheActionRunsOnlyAfterASuccessOfThisCall) {
  struct Case {
    const char* name;
    bool db;
    std::set<std::string> wins;
    double after;     // ms after which it runs; 0: never
    bool reselect;    // the database shows the target after the click
    bool supersede;   // another operation takes chaseId right after the call
  } cases[] = {
      {"blind", true, {"blind"}, 150, false, false},
      {"knob", true, {"tab", "knob"}, 150, false, false},
      {"keys", true, {"tab", "keys"}, 150, false, false},
      {"click", false, {"click"}, 250, false, false},
      {"failure", false, {}, 0, false, false},
      {"superseded click", false, {"click"}, 0, false, true},
      {"click, database shows another crate", true, {"tab", "click"}, 0, false, false},
      {"click, database shows the target", true, {"tab", "click"}, 450, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dbMode(c.db);
    watcherAlive(true);
    lib->focus = "c";
    on("A");
    lib->jumpDead = false;
    if (c.db && !c.wins.count("blind")) {
      // Not blind: the database knows the cursor only after the tab.
      dbMode(false);
      // From the tracks the driver has to switch over first, and that switch is where the fake
      // turns the database on. With the focus left on the crates it would go straight to the
      // click.
      lib->focus = "t";
      lib->ways.tabTo = [this](std::string) -> Task<bool> {
        dbMode(true);
        co_return true;
      };
    }
    wins = c.wins;
    int done = 0;
    double doneAt = -1;
    const double t0 = Lib::monoMs();
    lib->nav([this, &done, &doneAt] {
      return lib->gotoCrate(5, [&] {
        ++done;
        doneAt = Lib::monoMs();
      });
    });
    // Lets the way succeed while its action is still pending. The new selection or the newer
    // operation below then falls inside that delay, which is the window under test.
    run(0);
    if (c.reselect) on("B");
    if (c.supersede) ++lib->chaseId;
    run(2000);
    if (c.after == 0) {
      EXPECT_EQ(done, 0);
    } else {
      EXPECT_EQ(done, 1);
      // An exact comparison is possible because only the test moves the clock. The 2000 ms above
      // leave room for the longest delay, 450.
      EXPECT_EQ(doneAt - t0, c.after);
    }
    // Takes out the tab fake this case may have put in; otherwise the next case would run with it.
    fakes();
  }
}

TEST_F(CrateDrivers, RowsOutsideThePanelDoNothingAndLeaveAWalkRunning) {
  lib->focus = "c";
  // A special row without a known place: the driver has only the text to go by, so it walks to
  // find a known crate instead of chasing a distance.
  lib->onSpecial = true;
  lib->special = -1;
  lib->crateText = "Recorded";
  watcherAlive(true);
  go([this] { return lib->gotoCrate(5, {}); });
  EXPECT_EQ(logs.back(), "LIBRARY: доезд (крейт B) — курсор на «Recorded», ищу знакомый крейт ▲");
  const int walkId = lib->chaseId;
  // The panel has three special rows and four crates, places 0 to 6, so 7 is the first one past
  // the end.
  for (int row : {-1, 7, 1 << 30}) go([this, row] { return lib->gotoCrate(row, {}); });
  EXPECT_EQ(lib->chaseId, walkId);
  EXPECT_TRUE(logs.empty());
  // Drops the step the walk made at its start, so that the one batch counted below is the
  // reversal.
  batches.clear();
  run(1000);
  EXPECT_EQ(batches.size(), 1u);  // the walk goes on: it reverses after 900 ms unmoved
}

// The direction is chosen from the text under the cursor alone. Upper and lower case do not
// matter, as "HISTORY" and "prepare" show, and a text that is not recognised sends the walk down.
TEST_F(CrateDrivers, TheWalkGoesUpFromKnownUnknownRowsAndGivesUp) {
  struct Case {
    const char* text;
    const char* arrow;
  } cases[] = {{"Recorded", "▲"}, {"HISTORY", "▲"}, {"iTunes Extra", "▲"}, {"Apple Music 2", "▲"},
               {"prepare", "▲"}, {"Что-то", "▼"}, {"Podcasts", "▼"}};
  lib->focus = "c";
  watcherAlive(true);
  for (const auto& c : cases) {
    lib->onSpecial = true;
    lib->special = -1;
    lib->crateText = c.text;
    go([this] { return lib->gotoCrate(5, {}); });
    EXPECT_EQ(logs.back(), std::string("LIBRARY: доезд (крейт B) — курсор на «") + c.text +
                               "», ищу знакомый крейт " + c.arrow);
  }
  // A cursor that moves from unknown row to unknown row: 15 steps in all, then the line.
  int stepsSeen = 0;
  // Each step changes the text, so to the walk the cursor moves every time and never turns back;
  // only the limit on steps can end it.
  onBatch = [&](const Batch&) { lib->crateText = "Unknown " + std::to_string(++stepsSeen); };
  lib->crateText = "Unknown";
  batches.clear();
  go([this] { return lib->gotoCrate(5, {}); });
  run(5000);
  EXPECT_EQ(batches.size(), 15u);
  EXPECT_EQ(logs.back(), "LIBRARY: доезд (крейт B) — знакомый крейт не нашёлся, стоп");
  // A cursor that never moves: 900 ms, one reversal, 900 ms, the line.
  onBatch = nullptr;
  batches.clear();
  go([this] { return lib->gotoCrate(5, {}); });
  // The request has already run 10 ms, so this stops at 890 ms, just before the look that
  // reverses; the 20 ms below reach 910.
  run(880);  // looks every 50 ms from 60 ms on; the first beyond 900 ms is at 910 ms
  EXPECT_EQ(batches.size(), 1u);
  run(20);
  ASSERT_EQ(batches.size(), 2u);
  // The first batch is the step down that the unrecognised text calls for, the second the reversed
  // step up. Each is a press, 127, followed by its release, 0.
  EXPECT_EQ(batches[0].midi(), "[[156,61,127],[156,61,0]]");
  EXPECT_EQ(batches[1].midi(), "[[156,60,127],[156,60,0]]");
  run(2000);
  // One reversal is all a cursor that stands still gets: after the second 900 ms the walk stops
  // without another step.
  EXPECT_EQ(batches.size(), 2u);
  EXPECT_EQ(logs.back(), "LIBRARY: доезд (крейт B) — курсор не двигается, стоп");
}

TEST_F(CrateDrivers, TheWalkHandsOverToTheChaseOnAKnownRow) {
  lib->focus = "c";
  watcherAlive(true);
  lib->onSpecial = true;
  lib->special = -1;
  lib->crateText = "History";
  // The fake also takes the cursor off the special row, so at its next look the walk finds a crate
  // with a place and the distance to B, 5 - 3, is known.
  onBatch = [&](const Batch&) { on("A"); };  // one step up lands on A (row 3)
  go([this] { return lib->gotoCrate(5, {}); });
  run(100);
  EXPECT_TRUE(logged("LIBRARY: доезд (крейт B) ▼2 (осталось +2)"));
}

// The icon class decides between rows of one name: 1 picks the smart crate, 0 the plain one. A
// text that matches no row gives no id.
TEST_F(CrateDrivers, SmartAndPlainCratesOfOneNameAreToldApartByTheIcon) {
  EXPECT_EQ(lib->rowId("B", 1), std::optional<std::string>("smart:B"));
  EXPECT_EQ(lib->rowId("B", 0), std::optional<std::string>("B"));
  EXPECT_EQ(lib->rowId("All", -1), std::optional<std::string>("@0"));
  EXPECT_EQ(lib->rowId("Stems", 0), std::optional<std::string>("@2"));
  EXPECT_EQ(lib->rowId("Zzzzzzzz", 0), std::nullopt);
  lib->focus = "c";
  watcherAlive(true);
  // On the crates and without the database the click comes first, so the fake receives the match
  // for the smart crate; the same text with the plain icon must not be its target.
  go([this] { return lib->gotoCrate(6, {}); });  // smart:B
  ASSERT_TRUE(lastTest);
  EXPECT_TRUE(lastTest("B", 1).target);
  EXPECT_FALSE(lastTest("B", 0).target);
}

TEST_F(CrateDrivers, PrepareRows) {
  // Three rows with the middle one selected. Requests count rows from 1, so 0, 4 and -1 are
  // outside and must leave the trace and the focus as they were.
  lib->prepA = {11, 12, 13};
  lib->prepSelA = 12;
  lib->focus = "t";
  for (int n : {0, 4, -1}) go([this, n] { return lib->gotoPrepare(n); });
  EXPECT_TRUE(trace.empty());
  EXPECT_EQ(lib->focus, "t");
  msgs.clear();
  go([this] { return lib->gotoPrepare(3); });
  EXPECT_EQ(trace, Strings{"blind p Prepare #3"});
  EXPECT_EQ(logs, Strings{"LIBRARY: Prepare #3 — не вышло (панель Prepare в Serato закрыта?)"});
  EXPECT_EQ(texts(), Strings{R"({"k":"prepclosed"})"});
  // Nothing selected in Prepare: the focus is no longer known.
  lib->prepSelA.reset();
  // The way now succeeds, so an empty focus cannot come from a failure; it comes from there being
  // no selected row in Prepare.
  wins = {"blind"};
  go([this] { return lib->gotoPrepare(1); });
  EXPECT_EQ(lib->focus, "");
  EXPECT_TRUE(logs.empty());
  EXPECT_TRUE(texts().empty());
}

}  // namespace
}  // namespace marovek::test
