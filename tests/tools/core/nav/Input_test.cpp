// Focus switching, blind moves, arrow keys, clicks, Prepare and search on a virtual clock: MIDI
// batches, keystroke commands and watcher commands recorded, the watcher's replies and reports
// fed to the navigator as they would arrive.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "tests/tools/core/nav/JobsUtil.h"
#include "tools/core/library/Files.h"

namespace marovek::test {
namespace {

using Strings = std::vector<std::string>;

// The press and the release travel in one batch. Batch::midi() is compared with this as text, so
// the spacing and the order have to match the serialised JSON exactly.
const std::string MIDI_TAB = "[[156,48,127],[156,48,0]]";

// The task is taken by value, so it lives in this coroutine's frame until it finishes. The flag
// turns true after the await, which lets finishVoid() poll it between clock steps.
Job awaitVoid(Task<void> t, bool* done) {
  co_await t;
  *done = true;
}

// Runs fn ms from now on the main queue.
void after(double ms, std::function<void()> fn) {
  // The multiplication comes before the cast, so fractions of a millisecond survive: 0.5 ms
  // becomes 500000 ns.
  Queue::main().asyncAfter(std::chrono::nanoseconds(static_cast<int64_t>(ms * 1e6)), std::move(fn));
}

// One string fills the first two fields, so a test can find a row by the same letter that its log
// lines print.
PanelItem crateRow(std::string id) { return PanelItem{id, id, 0, false, false, std::nullopt, false}; }

// Base fixture for the tests that need replies from outside. What the navigator sends is recorded,
// and a test plays Serato or the watcher by setting onBatch, onKey and onCmd, whose answers go
// back in through lib->datagram() or straight into lib's fields.
class Input : public ::testing::Test, public JobsFixture {
 protected:
  // start() has to come first: it calls make() before it sets the first callback on lib. The key
  // command is recorded before onKey runs, so a callback that checks keyCmds already finds the
  // command it is reacting to.
  void SetUp() override {
    start();
    lib->keys = [this](std::string_view k) {
      keyCmds.emplace_back(k);
      if (onKey) onKey(std::string(k));
    };
  }
  // watcherAlive() raises this flag with no process behind it, so it is lowered again before the
  // navigator is taken down.
  void TearDown() override { lib->watchRunning = false; }
  // Advances the clock in 5 ms steps, handing every watcher command to `onCmd`.
  void tick(double ms) {
    // The time is rounded up to whole steps: tick(345) is 69 steps, tick(8) would be 10 ms. A
    // watcher command sent by a timer is answered at the end of its step, so replies can come up
    // to 5 ms late and time limits in the tests need that slack.
    for (double t = 0; t < ms; t += 5) {
      run(5);
      poll();
    }
  }
  // Records each command first and then lets onCmd answer it. The answer is delivered inside this
  // call, without any virtual time passing.
  void poll() {
    for (auto& c : cmds()) {
      watcherCmds.push_back(c);
      if (onCmd) onCmd(c);
    }
  }
  // Starts the task, then polls once before moving the clock, so a command sent at the very start
  // is answered at time zero. A task that needs no waiting therefore costs no virtual time.
  // Running out of ms gives nullopt, which equals neither true nor false, so a hung task fails
  // both kinds of expectation.
  std::optional<bool> finish(Task<bool> t, double ms = 20000) {
    std::optional<bool> got;
    awaitBool(std::move(t), &got);
    poll();
    for (double x = 0; !got && x < ms; x += 5) tick(5);
    return got;
  }
  // The counterpart of finish() for tasks without a result: false means the task was still running
  // after ms, which is why callers assert on it.
  bool finishVoid(Task<void> t, double ms = 20000) {
    bool done = false;
    awaitVoid(std::move(t), &done);
    poll();
    for (double x = 0; !done && x < ms; x += 5) tick(5);
    return done;
  }
  // Makes the navigator believe in a running watcher whose last sign of life and last focus
  // reading are from this moment. The stamps are wall-clock times and are not renewed here, so
  // they age as a test advances the clock.
  void watcherAlive() {
    lib->watchProc = 1;
    lib->watchRunning = true;
    lib->watchFocusAt = nowMs();
    lib->watchSeen = nowMs();
  }
  // Counts the batches that are exactly one Tab press and release; a knob probe or a PREP batch is
  // not counted.
  size_t midiTabs() const {
    size_t n = 0;
    for (const auto& b : batches) n += b.midi() == MIDI_TAB;
    return n;
  }
  // Writes the field directly instead of going through setFocus(), which AddToPrepare uses where
  // the age of the focus matters.
  void focusIs(const std::string& f) { lib->focus = f; }
  // The two flags are set together, and a test that leaves the database mode has to clear both, as
  // AddToPrepare does.
  void dbMode() {
    lib->db = true;
    lib->dbActNoList = true;
  }

  // Both lists grow until a test clears them, so an expectation covers everything since the last
  // clear().
  Strings keyCmds, watcherCmds;
  std::function<void(const std::string&)> onKey, onCmd;
};

// ---- focus ----

TEST_F(Input, TabsToFollowsTheTabCycle) {
  // With Prepare open the cycle is c → p → t → c, with it closed c → t → c. So p to c takes two
  // presses (p → t → c). A closed Prepare panel is not in the cycle: asking for p gives one press
  // and leaves the focus wherever that press leads, t from c or c from t. An unknown focus, or one
  // already on the target, gives no press.
  struct Case {
    std::string focus;
    bool prep;
    std::string target;
    size_t presses;
    std::string end;
  } cases[] = {{"c", true, "p", 1, "p"}, {"c", false, "p", 1, "t"}, {"t", false, "c", 1, "c"},
               {"p", true, "c", 2, "c"}, {"", false, "c", 0, ""},   {"c", false, "c", 0, "c"},
               {"t", false, "p", 1, "c"}};
  for (const auto& c : cases) {
    batches.clear();
    focusIs(c.focus);
    lib->prepOpen = c.prep;
    ASSERT_TRUE(finishVoid(lib->tabsTo(c.target)));
    EXPECT_EQ(midiTabs(), c.presses) << c.focus << "→" << c.target;
    EXPECT_EQ(lib->focus, c.end) << c.focus << "→" << c.target;
    if (c.presses == 2) {
      // Two presses are kept 130 ms apart; they are not sent as one batch.
      EXPECT_EQ(batches[1].at - batches[0].at, 130);
    }
    // Longer than the 130 ms between presses, so nothing from this case can land in the next one's
    // batches.
    tick(200);
  }
}

// One navigator goes through all the stages in order, because each stage depends on what the
// earlier ones left behind: first midiTabDead, then tabDead. The flags midiWorks and keyWorks are
// captured by reference, so turning one off breaks that means from then on.
TEST_F(Input, TabToTriesMidiThenTheKeyThenTheWatchersClick) {
  watcherAlive();
  bool midiWorks = true, keyWorks = true;
  onBatch = [&](const Batch& b) {
    if (b.midi() == MIDI_TAB && midiWorks) lib->datagram(R"({"f":"t"})");
  };
  onKey = [&](const std::string& k) {
    // The simulated key toggles between crates and tracks, starting from what the navigator
    // currently believes.
    if (k == "tab" && keyWorks) lib->datagram(lib->focus == "c" ? R"({"f":"t"})" : R"({"f":"c"})");
  };
  onCmd = [&](const std::string& c) {
    // The reply echoes the panel asked for: "focus t" is answered with {"f":"t"}, as if the click
    // had worked.
    if (c.starts_with("focus ")) lib->datagram(R"({"f":")" + c.substr(6) + R"("})");
  };

  // Already there: nothing at all.
  focusIs("t");
  EXPECT_EQ(finish(lib->tabTo("t")), true);
  EXPECT_TRUE(batches.empty());

  // MIDI works: one Tab, true at once.
  focusIs("c");
  const double t0 = Lib::monoMs();
  EXPECT_EQ(finish(lib->tabTo("t")), true);
  EXPECT_EQ(midiTabs(), 1u);
  // The watcher's report arrives while the batch is being sent, so the wait must end on that
  // report and not run to its time limit.
  EXPECT_LT(Lib::monoMs() - t0, 50);
  EXPECT_TRUE(keyCmds.empty());

  // MIDI ignored while the watcher still shows the crates: dead, then the key.
  midiWorks = false;
  focusIs("c");
  EXPECT_EQ(finish(lib->tabTo("t")), true);
  EXPECT_TRUE(lib->midiTabDead);
  EXPECT_EQ(count("LIBRARY: Tab по MIDI не сдвинул фокус (Serato не перезапускали после обновления маппинга?) — клавишей"), 1u);
  EXPECT_EQ(keyCmds, Strings{"tab"});
  // From now on straight to the key.
  batches.clear();
  // midiTabDead is remembered, so this switch must not spend a MIDI attempt first. The second
  // "tab" in keyCmds is the one pressed here.
  EXPECT_EQ(finish(lib->tabTo("c")), true);
  EXPECT_TRUE(batches.empty());
  EXPECT_EQ(keyCmds, (Strings{"tab", "tab"}));

  // The key fails too: dead, "diag" once, the watcher clicks.
  keyWorks = false;
  keyCmds.clear();
  // Shows the crates once more before the key is tried, so that the unanswered Tab is judged
  // against a watcher that still sees the old panel.
  lib->datagram(R"({"f":"c"})");
  EXPECT_EQ(finish(lib->tabTo("t")), true);
  EXPECT_TRUE(lib->tabDead);
  EXPECT_EQ(keyCmds, (Strings{"tab", "diag"}));
  EXPECT_EQ(count("LIBRARY: Tab не доходит до Serato — фокус дальше кликом"), 1u);
  EXPECT_EQ(watcherCmds, Strings{"focus t"});
  keyCmds.clear();
  watcherCmds.clear();
  // With both means marked dead, neither "tab" nor a second "diag" may go out; the watcher's click
  // is the first thing tried.
  EXPECT_EQ(finish(lib->tabTo("c")), true);
  EXPECT_TRUE(keyCmds.empty());
  EXPECT_EQ(watcherCmds, Strings{"focus c"});

  // A click that does not work: false after 800 ms.
  onCmd = nullptr;
  // The expected value is false, not nullopt: the task has to give up by itself well inside
  // finish()'s limit.
  EXPECT_EQ(finish(lib->tabTo("t")), false);
}

// A report of an empty focus means that something moved, though not to the target. Such a Tab did
// reach Serato, so it must not mark its means as dead, and the switch has to go on with another
// press.
TEST_F(Input, AMoveIntoThePreparePanelBlamesNoMeans) {
  watcherAlive();
  focusIs("c");
  lib->prepOpen = true;
  // Serato goes c → p → t; the watcher cannot see the Prepare panel and says so.
  std::string real = "c";
  // Steps the true focus and reports it, with p turned into an empty string. From c the MIDI Tab
  // lands on p and reports "", then the key's Tab lands on t and reports "t": one press by each
  // means.
  auto tab = [&] {
    real = Lib::tabNext(real, true);
    lib->datagram(R"({"f":")" + (real == "p" ? std::string() : real) + R"("})");
  };
  onBatch = [&](const Batch& b) {
    if (b.midi() == MIDI_TAB) tab();
  };
  onKey = [&](const std::string& k) {
    if (k == "tab") tab();
  };
  EXPECT_EQ(finish(lib->tabTo("t")), true);
  EXPECT_EQ(midiTabs(), 1u);
  EXPECT_EQ(keyCmds, Strings{"tab"});
  EXPECT_FALSE(lib->midiTabDead);
  EXPECT_FALSE(lib->tabDead);
  // The next switch still starts with MIDI.
  batches.clear();
  // From t a single Tab leads to c, so MIDI alone is enough and keyCmds still holds just the
  // earlier "tab".
  EXPECT_EQ(finish(lib->tabTo("c")), true);
  EXPECT_EQ(midiTabs(), 1u);
  EXPECT_EQ(keyCmds, Strings{"tab"});
}

// Nothing reports the focus here, so a true result rests on the navigator's own idea of the Tab
// cycle. That needs a known starting panel and a live MIDI Tab; if either is missing the answer is
// false and nothing is sent.
TEST_F(Input, WithoutAWatcherOnlyTheBelievedCycle) {
  focusIs("");
  EXPECT_EQ(finish(lib->tabTo("c")), false);
  EXPECT_TRUE(batches.empty());
  focusIs("t");
  lib->midiTabDead = true;
  EXPECT_EQ(finish(lib->tabTo("c")), false);
  EXPECT_TRUE(batches.empty());
  lib->midiTabDead = false;
  EXPECT_EQ(finish(lib->tabTo("c")), true);
  EXPECT_EQ(midiTabs(), 1u);
}

// The phone's button sends its Tab even when the focus is unknown, and the focus then stays
// unknown instead of being guessed. From a known c with Prepare closed it is advanced to t. A
// batch count of one shows that no probe was sent first.
TEST_F(Input, ThePhonesFocusSwitch) {
  ASSERT_TRUE(core->libTab);
  dbMode();
  focusIs("");
  core->libTab();
  tick(500);
  EXPECT_EQ(midiTabs(), 1u);
  EXPECT_EQ(batches.size(), 1u);
  EXPECT_EQ(lib->focus, "");
  batches.clear();
  focusIs("c");
  core->libTab();
  tick(500);
  EXPECT_EQ(midiTabs(), 1u);
  EXPECT_EQ(lib->focus, "t");
}

// The probe turns the knob by one row and watches whether the track cursor follows. Here the
// cursor goes 3 → 4, which proves that the tracks have the focus, and a second batch brings it
// back to 3.
TEST_F(Input, AProbeFindsTheFocusAndPutsTheCursorBack) {
  Lib::OpenCrate c{"Deep", "Deep", false, false, {}};
  lib->crate = c;
  lib->cur = 3;
  bool moves = true;
  onBatch = [&](const Batch& b) {
    const auto& m = *(*b.obj["midi"]->array())[0].array();
    // Values from 64 up are negative turns, v − 128: 127 is one row up, 1 is one row down. Batches
    // that are not knob messages are ignored.
    if (!moves || *m[0].number() != 188) return;
    const int v = static_cast<int>(*m[2].number());
    // The cursor changes 20 ms after the batch, so the probe really has to wait for the answer.
    after(20, [this, v] { lib->cur = *lib->cur + (v < 64 ? v : v - 128); });
  };
  ASSERT_TRUE(finishVoid(lib->probeFocus()));
  EXPECT_EQ(lib->focus, "t");
  EXPECT_EQ(lib->cur, 3);
  EXPECT_EQ(batches.size(), 2u);
  EXPECT_TRUE(logged("LIBRARY: проба фокуса — треки"));
  // Nothing moves: both directions tried, the focus left as it was.
  moves = false;
  batches.clear();
  ASSERT_TRUE(finishVoid(lib->probeFocus()));
  EXPECT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].midi(), "[[188,26,1]]");
  EXPECT_EQ(batches[1].midi(), "[[188,26,127]]");
  EXPECT_TRUE(logged("LIBRARY: проба фокуса — ничего не сдвинулось"));
  EXPECT_EQ(lib->focus, "t");
}

// ---- blind navigation ----

class Blind : public Input {
 protected:
  // Replaces the jump with a fake, so these tests cover what blindGo() concludes from a failed
  // move and not the knob itself. Both positions are noted before the script runs and changes
  // anything, so a line such as "назад к треку 2→1" shows where the cursor stood when the move was
  // requested.
  void SetUp() override {
    Input::SetUp();
    lib->ways.jumpTo = [this](std::string label, Lib::Pos target, Lib::Pos cur,
                              std::optional<std::string>) -> Task<bool> {
      moves.push_back(label + " " + std::to_string(cur()) + "→" + std::to_string(target()));
      co_return script ? script(label) : false;
    };
  }
  // A position that stays put. Success then comes from the script's return value, and any sign of
  // movement has to come from the lib fields that the script changes.
  Lib::Pos fixed(int v) {
    return [v] { return v; };
  }
  Strings moves;
  std::function<bool(const std::string&)> script;
};

// With no sign of which panel took the move, each failed attempt is followed by a Tab, and the
// fourth ends it. Since the focus came from the watcher (focusByWatch), four failures also
// discredit its readings, and watchWrong is set.
TEST_F(Blind, NothingMovesFourTimes) {
  focusIs("t");
  lib->focusByWatch = true;
  EXPECT_EQ(finish(lib->blindGo("t", "трек #5", fixed(5), fixed(1), std::nullopt)), false);
  EXPECT_EQ(moves.size(), 4u);
  for (int n = 1; n <= 4; ++n)
    EXPECT_EQ(count("LIBRARY: трек #5 — ничего не сдвинулось (попытка " + std::to_string(n) + "): TAB"), 1u);
  EXPECT_EQ(midiTabs(), 4u);
  EXPECT_EQ(count("LIBRARY: фокус по экрану оказался неверным — дальше только по базе"), 1u);
  EXPECT_TRUE(lib->watchWrong);
}

// The same failure as above, but during a search in Serato no Tab may be pressed. Without a Tab
// there is no other panel to try, so a single move is made.
TEST_F(Blind, NoTabDuringSeratosSearch) {
  focusIs("t");
  lib->seratoSearching = true;
  EXPECT_EQ(finish(lib->blindGo("t", "трек #5", fixed(5), fixed(1), std::nullopt)), false);
  EXPECT_EQ(moves.size(), 1u);
  EXPECT_EQ(midiTabs(), 0u);
  EXPECT_TRUE(logged("LIBRARY: трек #5 — ничего не сдвинулось, в Serato идёт поиск: TAB не жму"));
}

// A different crate opening is the evidence that the crate panel took a move meant for the tracks.
// The repair has a fixed order: bring the old crate back, press Tab, repeat the move. That makes
// three jumps and one Tab.
TEST_F(Blind, TheCratePanelHadTheFocus) {
  lib->list = std::vector<PanelItem>{crateRow("A"), crateRow("B")};
  lib->listAt = 1e300;
  lib->crate = Lib::OpenCrate{"A", "A", false, false, {}};
  lib->cur = 1;
  focusIs("t");
  int calls = 0;
  script = [&](const std::string& label) {
    ++calls;
    if (calls == 1) {  // the knob moved the crate panel: another crate opens
      lib->crate = Lib::OpenCrate{"B", "B", false, false, {}};
      lib->cur.reset();
      return false;
    }
    if (label == "назад к крейту") {
      // The old crate opens 30 ms after the jump has returned true, so its return has to be waited
      // for.
      after(30, [this] {
        lib->crate = Lib::OpenCrate{"A", "A", false, false, {}};
        lib->cur = 1;
      });
      return true;
    }
    return true;
  };
  EXPECT_EQ(finish(lib->blindGo("t", "трек #5", fixed(5), fixed(1), std::nullopt)), true);
  ASSERT_EQ(moves.size(), 3u);
  EXPECT_EQ(moves[1], "назад к крейту " + std::to_string(lib->visPos("B")) + "→" + std::to_string(lib->visPos("A")));
  EXPECT_TRUE(logged("LIBRARY: трек #5 — фокус был на крейтах: крейт назад и TAB"));
  EXPECT_EQ(midiTabs(), 1u);
  EXPECT_EQ(lib->focus, "t");
}

// The same repair with the panels swapped. The log line uses list positions, not track numbers:
// track 12 is at index 2 and track 11 at index 1, hence 2→1.
TEST_F(Blind, TheTrackListOrPrepareHadTheFocus) {
  Lib::OpenCrate c{"A", "A", false, false, {}};
  for (int n : {10, 11, 12, 13}) {
    Library::Track t;
    t.n = n;
    c.tracks.push_back(t);
  }
  lib->crate = c;
  lib->cur = 11;
  focusIs("c");
  int calls = 0;
  // The first call moves the wrong cursor, the second is the way back and the third is the
  // repeated move. The second one returns false here, and blindGo() still goes on to the Tab and
  // the repeat.
  script = [&](const std::string&) {
    if (++calls == 1) lib->cur = 12;
    return calls > 2;
  };
  EXPECT_EQ(finish(lib->blindGo("c", "крейт X", fixed(2), fixed(0), std::string("X"))), true);
  ASSERT_EQ(moves.size(), 3u);
  EXPECT_EQ(moves[1], "назад к треку 2→1");
  EXPECT_TRUE(logged("LIBRARY: крейт X — фокус был на треках: курсор назад и TAB"));
  EXPECT_EQ(lib->focus, "c");

  // The Prepare selection moved: back in Prepare, and a Prepare target sets prepOpen.
  lib->prepA = {7, 8, 9};
  lib->prepSelA = 7;
  lib->prepOpen = false;
  moves.clear();
  calls = 0;
  script = [&](const std::string&) {
    if (++calls == 1) lib->prepSelA = 8;
    return calls > 2;
  };
  EXPECT_EQ(finish(lib->blindGo("t", "трек #12", fixed(2), fixed(1), std::nullopt)), true);
  EXPECT_EQ(moves[1], "назад в Prepare 1→0");
  EXPECT_TRUE(logged("LIBRARY: трек #12 — фокус был на Prepare: курсор Prepare назад и TAB"));
  EXPECT_TRUE(lib->prepOpen);

  lib->prepOpen = false;
  script = [](const std::string&) { return true; };
  EXPECT_EQ(finish(lib->blindGo("p", "Prepare #1", fixed(0), fixed(1), std::nullopt)), true);
  EXPECT_TRUE(lib->prepOpen);
  EXPECT_EQ(lib->focus, "p");
}

// The cursor went 1 → 3 in the very list that was meant, so the focus was right and the move
// merely fell short. A Tab here would take the focus away from the correct panel.
TEST_F(Blind, AShortMoveInTheTargetListIsRepeatedWithoutTab) {
  Lib::OpenCrate c{"A", "A", false, false, {}};
  lib->crate = c;
  lib->cur = 1;
  focusIs("t");
  int calls = 0;
  script = [&](const std::string&) {
    if (++calls == 1) lib->cur = 3;
    return calls == 2;
  };
  EXPECT_EQ(finish(lib->blindGo("t", "трек #5", fixed(5), fixed(1), std::nullopt)), true);
  EXPECT_EQ(moves.size(), 2u);
  EXPECT_EQ(midiTabs(), 0u);
}

// ---- arrow keys ----

class Keys : public Input {
 protected:
  // The order matters: openRow() looks its row up among the visible rows, so the list has to be
  // filled before C is opened. Ten rows leave room both ways: two above C and seven below.
  void SetUp() override {
    Input::SetUp();
    std::vector<PanelItem> rows;
    for (char ch = 'A'; ch <= 'J'; ++ch) rows.push_back(crateRow(std::string(1, ch)));
    lib->list = rows;
    lib->listAt = 1e300;
    openRow(lib->visPos("C"));
    focusIs("c");
    // Serato moves the cursor 30 ms after the command, by `give(rows asked)` rows.
    onKey = [this](const std::string& k) {
      // "down 3" becomes 3 and "up 2" becomes −2. Other commands, such as "tab" and "diag", leave
      // n at 0 and move nothing.
      int n = 0;
      if (k.starts_with("down ")) n = std::stoi(k.substr(5));
      if (k.starts_with("up ")) n = -std::stoi(k.substr(3));
      if (n == 0) return;
      const int moved = give ? give(n) : n;
      // The size of the move is fixed now, but the row it starts from is read 30 ms later, when
      // the move happens.
      after(30, [this, moved] { openRow(lib->curVis() + moved); });
    };
  }
  // Opens the crate at a visible row. at() throws for a row outside the list, so a simulated move
  // past either end fails the test instead of going unnoticed.
  void openRow(int v) {
    auto vis = lib->visible();
    const auto& id = vis.at(static_cast<size_t>(v)).id;
    lib->crate = Lib::OpenCrate{id, id, false, false, {}};
  }
  // Maps the rows asked for to the rows Serato really moves, with negative numbers for up. When it
  // is empty the whole request is carried out.
  std::function<int(int)> give;
};

// From C to F is three rows. Losing one row of a longer move gives "down 3" and then the
// correction "down 1". If single steps are lost as well, three corrections are tried before it
// gives up on E, one row short. That does not mark the keys dead, because the first command did
// move the cursor.
TEST_F(Keys, ArrowsBringTheCursorToTheCrate) {
  struct Case {
    std::string to;
    std::function<int(int)> give;
    Strings keys;
    std::string log;
    bool result;
  } cases[] = {
      {"F", nullptr, {"down 3"}, "LIBRARY: крейт F — стрелками", true},
      {"A", nullptr, {"up 2"}, "LIBRARY: крейт A — стрелками", true},
      {"C", nullptr, {}, "LIBRARY: крейт C — стрелками", true},
      {"F", [](int n) { return n > 1 ? n - 1 : n; }, {"down 3", "down 1"}, "LIBRARY: крейт F — стрелками (поправок: 1)", true},
      {"F", [](int n) { return n > 1 ? n - 1 : 0; }, {"down 3", "down 1", "down 1", "down 1"},
       "LIBRARY: крейт F — стрелками не доехал (курсор ", false},
  };
  for (const auto& c : cases) {
    openRow(lib->visPos("C"));
    keyCmds.clear();
    logs.clear();
    give = c.give;
    EXPECT_EQ(finish(lib->keyGotoCrate(c.to, "крейт " + c.to, lib->chaseId)), c.result) << c.log;
    EXPECT_EQ(keyCmds, c.keys) << c.log;
    EXPECT_TRUE(logged(c.log)) << c.log;
    // Lets the delayed openRow() calls of this case run out before the next case puts the cursor
    // back on C.
    tick(100);
  }
  EXPECT_TRUE(logged("LIBRARY: крейт F — стрелками не доехал (курсор " + std::to_string(lib->visPos("E")) +
                     ", цель " + std::to_string(lib->visPos("F")) + ")"));
  EXPECT_FALSE(lib->keysDead);
}

// The keys are condemned after at least 600 ms with no movement at all, and "diag" is sent once.
// Later calls return false without sending a single key.
TEST_F(Keys, KeysThatDoNotMoveTheCursorAreDeadForGood) {
  give = [](int) { return 0; };
  const double t0 = Lib::monoMs();
  EXPECT_EQ(finish(lib->keyGotoCrate("F", "крейт F", lib->chaseId)), false);
  EXPECT_GE(Lib::monoMs() - t0, 600);
  EXPECT_TRUE(lib->keysDead);
  EXPECT_EQ(keyCmds, (Strings{"down 3", "diag"}));
  EXPECT_EQ(count("LIBRARY: стрелки не двигают курсор Serato — дальше кликом"), 1u);
  keyCmds.clear();
  EXPECT_EQ(finish(lib->keyGotoCrate("F", "крейт F", lib->chaseId)), false);
  EXPECT_TRUE(keyCmds.empty());
}

TEST_F(Keys, FocusElsewhereANewerMoveAndSettling) {
  focusIs("t");
  // Makes the focus switch itself fail, so the refusal comes before any arrow is sent.
  lib->ways.tabTo = [](std::string) -> Task<bool> { co_return false; };
  EXPECT_EQ(finish(lib->keyGotoCrate("F", "крейт F", lib->chaseId)), false);
  EXPECT_TRUE(logged("LIBRARY: крейт F — фокус Serato не на крейтах"));
  EXPECT_TRUE(keyCmds.empty());

  // A newer move during the wait: true, no further command.
  focusIs("c");
  // Raising chaseId is how a newer move announces itself. The cursor stops one row short, which
  // would normally call for "down 1", but the id passed to keyGotoCrate() is now out of date, so
  // it ends with true and leaves the cursor to the newer move.
  give = [this](int n) {
    ++lib->chaseId;
    return n - 1;
  };
  EXPECT_EQ(finish(lib->keyGotoCrate("F", "крейт F", lib->chaseId)), true);
  EXPECT_EQ(keyCmds, Strings{"down 3"});

  // A cursor that stops short settles 250 ms after its last change.
  openRow(0);
  after(40, [this] { openRow(2); });
  const double t0 = Lib::monoMs();
  ASSERT_TRUE(finishVoid(lib->waitSettled(8, 5000)));
  // The change comes at 40 ms, then 250 ms of rest must pass, and polling may add up to one more 5
  // ms step.
  EXPECT_NEAR(Lib::monoMs() - t0, 40 + 255, 20);
}

// The database mode begins while the core switches the focus to the crates: the MIDI Tab is
// ignored, the Tab key lands and the watcher sees it; the knob (taken by a main controller)
// moves nothing, and the arrows bring the cursor.
TEST_F(Keys, TheDatabaseModeBegunDuringTheSwitchStillSeesTheTabKey) {
  // The panel must show the same rows before and after the switch to database mode; otherwise the
  // index f, taken from panel() below, would point at another crate afterwards.
  lib->dbList = *lib->list;
  lib->panelChanged();
  lib->db = true;
  watcherAlive();
  focusIs("t");
  onBatch = [&](const Batch& b) {
    // 100 ms after the MIDI Tab, the mode changes while the navigator is still waiting for that
    // Tab to show an effect.
    if (b.midi() == MIDI_TAB) after(100, [this] { dbMode(); });
  };
  // Keeps a copy of the fixture's handler so that the arrow keys go on moving the cursor; the new
  // handler adds only the reaction to "tab".
  auto keyed = onKey;
  onKey = [&](const std::string& k) {
    if (k == "tab") after(30, [this] { lib->datagram(R"({"f":"c"})"); });
    keyed(k);
  };
  const auto& rows = lib->panel();
  const int f = static_cast<int>(std::find_if(rows.begin(), rows.end(), [](const PanelItem& r) { return r.id == "F"; }) -
                                 rows.begin());
  ASSERT_TRUE(finishVoid(lib->gotoCrate(f, {})));
  EXPECT_EQ(keyCmds, (Strings{"tab", "down 3"}));
  EXPECT_EQ(count("LIBRARY: Tab по MIDI не сдвинул фокус"), 1u);
  EXPECT_EQ(count("LIBRARY: крейт F — стрелками"), 1u);
  EXPECT_EQ(lib->crate->id, "F");
  EXPECT_EQ(lib->focus, "c");
}

// ---- clicks ----

class Click : public Input {
 protected:
  // Plays the watcher for clicks. "rows" is answered with the next prepared screen, and the last
  // one stays for any further look, so a single entry means a screen that does not change. An
  // empty list means no answer. Clicks and scrolls are acknowledged at once.
  void SetUp() override {
    Input::SetUp();
    onCmd = [this](const std::string& c) {
      if (c.starts_with("rows ")) {
        if (screens.empty()) return;  // silent
        std::string rows = screens.front();
        if (screens.size() > 1) screens.erase(screens.begin());
        lib->datagram(R"({"rows":)" + rows + R"(,"area":")" + c.substr(5) + R"("})");
      } else if (c.starts_with("click ")) {
        lib->datagram(R"({"clicked":1})");
      } else if (c.starts_with("scroll")) {
        lib->datagram(R"({"scrolled":1})");
      }
    };
  }
  // Rows showing list indices lo…hi as their texts, at x.
  static std::string shown(int lo, int hi, int x = 12) {
    // Rows lie 20 apart from y 100: shown(40, 41) is [["40",12,100],["41",12,120]]. Row 42 of a
    // screen that starts at 40 is therefore at y 140.
    std::string s = "[";
    for (int i = lo; i <= hi; ++i) {
      if (i > lo) s += ",";
      s += R"([")" + std::to_string(i) + R"(",)" + std::to_string(x) + "," + std::to_string(100 + 20 * (i - lo)) + "]";
    }
    return s + "]";
  }
  // Runs clickTo() with a matcher that takes a row's text as its list index. A text that is no
  // number gets −1, meaning that the row says nothing about where the screen stands.
  std::optional<bool> click(std::string area, int target, std::optional<std::string> expect = std::nullopt) {
    const std::string want = std::to_string(target);
    return finish(lib->clickTo(
        std::move(area), "трек #" + want,
        [want](const std::string& t, std::optional<int>) {
          int index = -1;
          try {
            index = std::stoi(t);
          } catch (...) {
          }
          return Lib::RowHit{t == want, index};
        },
        target, std::move(expect)));
  }
  // The prefix "scroll" also matches "scrollw", so both kinds of scroll are returned in the order
  // sent.
  Strings scrollsSent() const {
    Strings out;
    for (const auto& c : watcherCmds)
      if (c.starts_with("scroll")) out.push_back(c);
    return out;
  }
  Strings screens;
};

// Where the click lands depends on the area. A track text at x 12 is clicked at 18. A crate text
// at x 30 is clicked at 150, and one at x 200 is clicked at 240.
TEST_F(Click, TheTargetOnTheFirstLook) {
  struct Case {
    std::string area;
    int x;
    std::string cmd;
  } cases[] = {{"t", 12, "click 18 140"}, {"c", 30, "click 150 140"}, {"c", 200, "click 240 140"}};
  for (const auto& c : cases) {
    screens = {shown(40, 45, c.x)};
    watcherCmds.clear();
    logs.clear();
    EXPECT_EQ(click(c.area, 42), true);
    EXPECT_EQ(watcherCmds, (Strings{"rows " + c.area, c.cmd}));
    EXPECT_EQ(logs.back(), "LIBRARY: трек #42 — клик");
  }
}

// The amount is the distance from the middle of the screen to the target, divided by the learnt
// rate, and positive means towards the start of the list. Rows 40…60 with target 10 and rate 2
// give (50 − 10) / 2 = 20. A result below one is raised to one full step, so target 42 at rate 6
// still scrolls by −1.
TEST_F(Click, TheScrollAmount) {
  struct Case {
    std::string area;
    int lo, hi, target;
    double rate;
    std::string cmd;
  } cases[] = {{"c", 40, 60, 10, 2, "scroll c 20"}, {"t", 40, 41, 42, 6, "scroll t -1"},
               {"t", 40, 41, 39, 6, "scroll t 1"}, {"t", 40, 60, 100, 1, "scroll t -50"}};
  for (const auto& c : cases) {
    lib->scroll = Lib::Scroll{c.rate, false};
    // The empty second screen ends the attempt after the first scroll, so exactly one amount is
    // there to check.
    screens = {shown(c.lo, c.hi), "[]"};
    watcherCmds.clear();
    EXPECT_EQ(click(c.area, c.target), false);
    EXPECT_EQ(scrollsSent(), Strings{c.cmd});
  }
}

// The rate is the number of rows moved per unit of scroll, kept between 0.5 and 6. After a scroll
// of 4, going from row 40 to 52 gives 12 / 4 = 3, going to 90 gives 12.5 and is cut to 6, and
// going to 41 gives 0.25 and is raised to 0.5.
TEST_F(Click, TheRateIsLearntAndKept) {
  struct Case {
    int lo2;
    double rate;
    std::string file;
  } cases[] = {{52, 3, R"({"rate":3,"warp":false})"}, {90, 6, R"({"rate":6,"warp":false})"},
               {41, 0.5, R"({"rate":0.5,"warp":false})"}};
  for (const auto& c : cases) {
    lib->scroll = Lib::Scroll{1, false};
    // 40…41, target 45: −4; then the lowest row is lo2.
    screens = {shown(40, 41), shown(c.lo2, c.lo2 + 1), "[]"};
    watcherCmds.clear();
    EXPECT_EQ(click("t", 45), false);
    EXPECT_EQ(scrollsSent().at(0), "scroll t -4");
    EXPECT_EQ(lib->scroll->rate, c.rate);
    EXPECT_EQ(Library::readFile(Lib::SCROLL_FILE()).value_or(""), c.file);
  }
}

// The one screen repeats, so the first scroll appears to do nothing. The remaining five go out as
// "scrollw", and the choice is saved to the file. The rate stays 1, because a scroll without
// movement teaches nothing about it.
TEST_F(Click, AWheelThatDoesNotMoveTurnsWarpOnAndSixScrollsEnd) {
  lib->scroll = Lib::Scroll{1, false};
  screens = {shown(0, 9)};
  EXPECT_EQ(click("t", 100), false);
  EXPECT_EQ(scrollsSent(), (Strings{"scroll t -95", "scrollw t -95", "scrollw t -95", "scrollw t -95",
                                    "scrollw t -95", "scrollw t -95"}));
  EXPECT_EQ(count("LIBRARY: колесо без указателя не проходит — с указателем"), 1u);
  EXPECT_EQ(count("LIBRARY: трек #100 — на экране не нашёл"), 1u);
  EXPECT_EQ(Library::readFile(Lib::SCROLL_FILE()).value_or(""), R"({"rate":1,"warp":true})");
  // A later find after scrolls names their count.
  screens = {shown(0, 9), shown(10, 19)};
  logs.clear();
  EXPECT_EQ(click("t", 12), true);
  EXPECT_EQ(logs.back(), "LIBRARY: трек #12 — клик (прокруток: 1)");
}

// The recogniser drops a digit now and then ("33" for 330…339): those rows are not where the
// screen stands, so the list is still scrolled towards the target, by the rows that agree.
TEST_F(Click, MisreadRowsDoNotPlaceTheScreen) {
  lib->scroll = Lib::Scroll{3, false};
  std::string misread = shown(310, 329);
  misread.pop_back();
  // Adds three rows that read "33" and one that reads "335". If the 33s counted as the lowest row,
  // the middle would be (33 + 335) / 2 = 184 and the scroll just 48, not 94.
  for (int y = 500; y < 560; y += 20) misread += R"(,["33",12,)" + std::to_string(y) + "]";
  misread += R"(,["335",12,560]])";
  screens = {misread, shown(30, 49)};
  EXPECT_EQ(click("t", 40), true);
  EXPECT_EQ(scrollsSent(), Strings{"scroll t 94"});  // rows 310…335, centre 323: (40 − 323) / 3
  EXPECT_EQ(logs.back(), "LIBRARY: трек #40 — клик (прокруток: 1)");
}

TEST_F(Click, SilenceSupersedingAndAWrongCrate) {
  // The watcher does not answer: false after 1.5 s, no scroll.
  const double t0 = Lib::monoMs();
  EXPECT_EQ(click("t", 5), false);
  EXPECT_NEAR(Lib::monoMs() - t0, 1500, 10);
  EXPECT_TRUE(scrollsSent().empty());
  EXPECT_TRUE(logged("LIBRARY: трек #5 — на экране не нашёл"));

  // A newer request while "rows" is awaited: true, no click.
  watcherCmds.clear();
  auto answer = onCmd;
  onCmd = [&](const std::string& c) {
    // The id is raised before the rows are delivered, so clickTo() learns that it is out of date
    // at the moment it could have clicked.
    ++lib->chaseId;
    answer(c);
  };
  screens = {shown(0, 9)};
  EXPECT_EQ(click("t", 5), true);
  EXPECT_EQ(watcherCmds, Strings{"rows t"});
  onCmd = answer;

  // A crate click that opened another crate is logged 400 ms later; the result stays true.
  lib->db = true;
  lib->crate = Lib::OpenCrate{"other", "Other", false, false, {}};
  screens = {R"([["zzqx",30,140,0],["zzqy",30,160,0]])"};
  logs.clear();
  std::optional<bool> got;
  // Started without finish(), because the result and the log line come at different times and both
  // moments are checked.
  awaitBool(lib->clickTo(
                "c", "крейт Y",
                [](const std::string& t, std::optional<int>) { return Lib::RowHit{t == "zzqy", -1}; }, 3,
                std::string("Y")),
            &got);
  tick(100);
  EXPECT_EQ(got, true);
  EXPECT_FALSE(logged("LIBRARY: крейт Y — клик не выбрал"));
  tick(400);
  EXPECT_TRUE(logged("LIBRARY: крейт Y — клик не выбрал (в Serato «Other»; x 150, текст «zzqy» с x 30)"));
}

// Replies that are not a list, or that hold no usable row, end in false. In the last reply one
// entry matches, ["7","x","y"]; its unreadable coordinates count as 0, and the usual 6 to the
// right gives "click 6 0".
TEST_F(Click, BadRowsAreBounded) {
  std::string many = "[";
  for (int i = 0; i < 5000; ++i) many += std::string(i ? "," : "") + R"(["n",1,2])";
  many += "]";
  for (const std::string& rows : {std::string(R"("rows")"), std::string("5"), std::string(R"({"a":1})"), many,
                                  std::string(R"([5,"a",[],[1,2],["7","x","y"],[null,1e308,-1e308,"z"]])")}) {
    screens = {rows};
    watcherCmds.clear();
    EXPECT_EQ(click("t", 7), rows.starts_with("[5") ? std::optional(true) : std::optional(false)) << rows.substr(0, 40);
  }
  EXPECT_EQ(watcherCmds.back(), "click 6 0");
}

// Each field is judged by itself: a rate of 0 falls back to 1 while warp stays true. Zero,
// negative and non-numeric rates give the default, positive ones are clamped to 0.5…6, and warp
// has to be a real boolean, so the number 1 counts as false.
TEST(ScrollFile, ReadWithDefaultsAndClamps) {
  struct Case {
    std::string text;
    double rate;
    bool warp;
  } cases[] = {{R"({"rate":"x","warp":1})", 1, false}, {R"({"rate":0,"warp":true})", 1, true},
               {R"({"rate":-3})", 1, false},           {R"({"rate":1e308})", 6, false},
               {R"({"rate":0.2})", 0.5, false},         {R"({"rate":2.5,"warp":false})", 2.5, false},
               {"[1]", 1, false},                       {"", 1, false}};
  for (const auto& c : cases) {
    auto s = Lib::readScroll(c.text);
    EXPECT_EQ(s.rate, c.rate) << c.text;
    EXPECT_EQ(s.warp, c.warp) << c.text;
  }
}

// ---- Prepare and search ----

TEST_F(Input, ThePreparePanelAsSeratoReportsIt) {
  ASSERT_TRUE(core->libPrepareTab);
  focusIs("c");
  core->libPrepareTab(true);
  EXPECT_EQ(lib->focus, "p");
  EXPECT_EQ(texts(), (Strings{R"({"k":"focus","f":"p"})", R"({"k":"prepopen","o":1})"}));
  EXPECT_EQ(logs.back(), "LIBRARY: панель Prepare открыта");
  logs.clear();
  core->libPrepareTab(true);
  EXPECT_TRUE(logs.empty());
  EXPECT_EQ(texts(), Strings{R"({"k":"prepopen","o":1})"});
  core->libPrepareTab(false);
  EXPECT_EQ(lib->focus, "");
  EXPECT_EQ(texts(), (Strings{R"({"k":"focus","f":"t"})", R"({"k":"prepopen","o":0})"}));
  EXPECT_EQ(logs.back(), "LIBRARY: панель Prepare закрыта");
}

TEST_F(Input, AddToPrepare) {
  ASSERT_TRUE(core->libPrep);
  dbMode();
  struct Case {
    std::string focus;
    size_t batches;
    std::string log;
    bool blocked;
  } cases[] = {{"t", 1, "LIBRARY: PREP (фокус на треках)", false},
               {"p", 1, "LIBRARY: PREP (фокус на Prepare)", false},
               {"c", 0, "LIBRARY: PREP не отправлен — фокус на крейтах", true}};
  for (const auto& c : cases) {
    batches.clear();
    logs.clear();
    // Drops the messages collected so far, so that the check below sees what this case alone sent.
    texts();
    focusIs(c.focus);
    core->libPrep();
    tick(100);
    ASSERT_EQ(batches.size(), c.batches) << c.focus;
    if (c.batches) {
      EXPECT_EQ(batches[0].obj.text(), R"({"midi":[[156,62,127],[156,62,0]],"gap":0})");
    }
    EXPECT_EQ(logs, Strings{c.log});
    EXPECT_EQ(texts() == Strings{R"({"k":"prepblocked"})"}, c.blocked) << c.focus;
  }
  // No database, no watcher, a focus set 5 s ago: a probe first (nothing moves: not known).
  lib->db = false;
  lib->dbActNoList = false;
  const JS t("t");
  lib->setFocus(&t);
  // Lets the focus grow old. With no database and no watcher to confirm it, PREP first sends a
  // probe. Nothing answers the probe, the old focus is kept, and PREP goes out all the same.
  tick(5000);
  batches.clear();
  logs.clear();
  core->libPrep();
  tick(2000);
  ASSERT_GE(batches.size(), 2u);
  EXPECT_EQ(batches[0].midi(), "[[188,26,1]]");
  EXPECT_TRUE(logged("LIBRARY: проба фокуса — ничего не сдвинулось"));
  EXPECT_TRUE(logged("LIBRARY: PREP (фокус на треках)"));
}

// Each new text restarts the wait, so three calls 100 ms apart lead to one command with the last
// text, between 345 and 355 ms after the last call.
TEST_F(Input, SearchIsDebouncedAndCleaned) {
  ASSERT_TRUE(core->libSearch);
  core->libSearch("a");
  tick(100);
  core->libSearch("ab");
  tick(100);
  core->libSearch("abc");
  tick(345);
  EXPECT_TRUE(keyCmds.empty());
  tick(10);
  EXPECT_EQ(keyCmds, Strings{"find abc"});
  EXPECT_TRUE(lib->searchOn);
  EXPECT_TRUE(logged("LIBRARY: поиск «abc»"));

  // The order of the cases matters. Three spaces end the running search with one "endfind"; the
  // two blank texts after that find no search running and send nothing.
  struct Case {
    std::string in;
    Strings keys;
  } cases[] = {{"x\ny\r", {"find x y "}},
               {"a\tb\x1b" "c", {"find a b c"}},
               {std::string(100, 'q'), {"find " + std::string(80, 'q')}},
               {"   ", {"endfind"}},
               {" \n ", {}},
               {"", {}}};
  for (const auto& c : cases) {
    keyCmds.clear();
    core->libSearch(c.in);
    tick(400);
    EXPECT_EQ(keyCmds, c.keys) << c.in;
  }
  EXPECT_EQ(count("LIBRARY: поиск — выход"), 1u);
}

// The limit of 80 counts characters, not bytes: after 79 letters a four-byte character still fits
// whole and the "zz" behind it is dropped. DEL and the control character C2 85 become spaces, the
// no-break space C2 A0 is kept, and an invalid byte is replaced by EF BF BD.
TEST(SearchText, ControlCharactersBecomeSpaces) {
  struct Case {
    std::string in, out;
  } cases[] = {{"a\x7f" "b", "a b"},
               {"a\xc2\x85" "b\xc2\xa0" "c", "a b\xc2\xa0" "c"},
               {"\xff" "x", "\xef\xbf\xbd" "x"},
               {std::string(79, 'a') + "\xf0\x9f\x8e\xa7" "zz", std::string(79, 'a') + "\xf0\x9f\x8e\xa7"},
               {"\xd0\xa9\xd1\x83\xd0\xba\xd0\xb0", "\xd0\xa9\xd1\x83\xd0\xba\xd0\xb0"}};
  for (const auto& c : cases) EXPECT_EQ(Lib::searchText(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace marovek::test
