// Serato's keyboard focus (MIDI Tab, the Tab key, a click by the watcher, the Tab cycle, a probe
// move), blind moves by the knob alone, and arrow keys in the crate panel.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/Clock.h"
#include "tools/core/Core.h"
#include "tools/core/host/Mapping.h"
#include "tools/core/nav/Lib.h"

namespace marovek {

namespace {

// A MIDI Note On status byte holds the channel in its low four bits counted from 0, hence the
// minus one: channel 16 would give 0x9F.
constexpr int STATUS_NOTE = 0x90 | (Mapping::GLOBAL_CHANNEL - 1);

// Other values, the empty one included, mean that the focus is unknown, and counted Tab presses
// have no starting point.
bool isList(const std::string& f) { return f == "c" || f == "t" || f == "p"; }

JS note(int n, int v) { return JS(JS::Array{JS(STATUS_NOTE), JS(n), JS(v)}); }

std::optional<std::string> crateIdOf(const std::optional<Lib::OpenCrate>& c) {
  return c ? std::optional<std::string>(c->id) : std::nullopt;
}

// Gives -1 both for an empty value and for one the list doesn't hold.
template <class T>
int posIn(const std::vector<T>& v, const std::optional<T>& x) {
  if (!x) return -1;
  auto it = std::find(v.begin(), v.end(), *x);
  return it == v.end() ? -1 : static_cast<int>(it - v.begin());
}

}  // namespace

// A key sender set beforehand is kept. The hooks hold only a weak pointer, so the core doesn't
// keep this object alive, and a hook called after its end does nothing.
void Lib::installInput() {
  if (!keys) keys = [](std::string_view text) { Core::keys(text); };
  std::weak_ptr<Lib> weak = weak_from_this();
  core->libTab = [weak] {
    if (auto s = weak.lock()) detach(s->switchFocus());
  };
  core->libPrep = [weak] {
    if (auto s = weak.lock()) detach(s->prep());
  };
  core->libPrepareTab = [weak](bool shown) {
    if (auto s = weak.lock()) s->prepareTab(shown);
  };
  core->libSearch = [weak](const std::string& text) {
    if (auto s = weak.lock()) s->search(text);
  };
}

// ---- focus ----

void Lib::midiTab() { bridge(JS::Array{note(Mapping::G::libTab, 127), note(Mapping::G::libTab, 0)}, 80, 0); }

// The Tab cycle is crates, Prepare, tracks and back to crates; with Prepare closed it alternates
// between crates and tracks. An unknown focus stays unknown.
std::string Lib::tabNext(const std::string& f, bool prepShown) {
  if (f == "c") return prepShown ? "p" : "t";
  if (f == "p") return "t";
  if (f == "t") return "c";
  return "";
}

// Moves only the recorded focus and presses nothing, so it belongs right after a midiTab, or the
// record and Serato drift apart.
void Lib::advanceFocus() {
  const JS next(tabNext(focus, prepOpen));
  setFocus(&next);
}

// Where the watcher can confirm the focus, the means are tried in turn: MIDI Tab, the Tab key,
// then a click by the watcher, each given time to show its effect. Otherwise the presses are
// counted from the last known list, and without one the result is false.
Task<bool> Lib::tabTo(std::string t) {
  if (focus == t) co_return true;
  auto there = [this, t] { return focus == t; };
  // A means is blamed only when the watcher shows a list other than the target: either no
  // focus report came since the press, or the latest one names another list. An empty report
  // (a list the watcher cannot see, such as the Prepare panel) blames nothing.
  auto blame = [this, t](int seq) {
    // Going from "c" to "t", a latest report of "c" or no report since the press blames the means;
    // an empty report doesn't.
    if (focus != "c" && focus != "t") return false;
    if (watchFocusSeq == seq) return true;
    return (watchFocusLast == "c" || watchFocusLast == "t") && watchFocusLast != t;
  };
  if (!dbNav() && watchSeesFocus()) {
    if (!midiTabDead) {
      // The report count is taken before the press, so an unchanged count afterwards means that no
      // report answered it.
      const int seq = watchFocusSeq;
      midiTab();
      auto w = watchFocus(there, 700);
      co_await w;
      if (there()) co_return true;
      if (blame(seq)) {
        // Later calls skip the MIDI press and its wait of up to 700 ms, and the counted presses
        // below are ruled out too.
        midiTabDead = true;
        log("LIBRARY: Tab по MIDI не сдвинул фокус (Serato не перезапускали после обновления маппинга?) — клавишей");
      }
    }
    // The key is also passed over once keyGotoCrate has found that arrow keys don't move the
    // cursor.
    if (!tabDead && !keysDead) {
      const int seq = watchFocusSeq;
      keys("tab");
      auto w = watchFocus(there, 600);
      co_await w;
      if (there()) co_return true;
      if (blame(seq)) {
        tabDead = true;
        log("LIBRARY: Tab не доходит до Serato — фокус дальше кликом");
        keys("diag");
      }
    }
    udp("focus " + t);
    auto w = watchFocus(there, 800);
    co_await w;
    co_return there();
  }
  if (isList(focus) && !midiTabDead) {
    auto s = tabsTo(t);
    co_await s;
    co_return there();
  }
  co_return false;
}

// focusWatch is a counter rather than a flag, so overlapping waits don't end each other's; it must
// drop again after each wait.
Task<void> Lib::watchFocus(std::function<bool()> there, double limit) {
  ++focusWatch;
  auto w = waitFor(std::move(there), limit);
  co_await w;
  --focusWatch;
}

Task<void> Lib::tabsTo(std::string t) {
  if (focus == t || !isList(focus)) co_return;
  // From tracks to an open Prepare takes two presses, by way of the crates. Three presses make a
  // full cycle, so more would only repeat it.
  for (int presses = 0;;) {
    midiTab();
    advanceFocus();
    co_await sleep(130);
    // While Prepare isn't recorded as open, advanceFocus never arrives at "p", so further counting
    // is pointless after the first press.
    if (t == "p" && !prepOpen) co_return;
    if (focus == t || ++presses >= 3 || !isList(focus)) co_return;
  }
}

// Finds the focused list by turning the knob one step, seeing which cursor moved and turning it
// back. The second try goes the other way, since a cursor at the end of its list can't move
// forward.
Task<void> Lib::probeFocus() {
  struct Snap {
    std::optional<std::string> crate;
    std::optional<int> cur;
    std::optional<int64_t> prep;
    int vis = -1;
  };
  auto snap = [this] { return Snap{crateIdOf(crate), cur, prepSelA, curVis()}; };
  // "c", "t", "p" for the list that moved since s, empty when none did.
  auto moved = [this](const Snap& s) -> std::string {
    // The crates are compared first: opening another crate changes the track cursor too, which
    // would otherwise pass for a move in the tracks.
    if (crateIdOf(crate) != s.crate || curVis() != s.vis) return "c";
    if (cur != s.cur) return "t";
    if (prepSelA != s.prep) return "p";
    return "";
  };
  std::string found;
  Snap s;
  int d = 1;
  for (int probe = 0; probe < 2 && found.empty(); ++probe) {
    if (probe == 1) d = -1;
    s = snap();
    const double dur = jump(d);
    auto w = waitFor([&] { return !moved(s).empty(); }, dur + 300);
    co_await w;
    if (moved(s).empty()) {
      auto taken = listTaken();
      co_await taken;
    }
    found = moved(s);
  }
  if (found.empty()) {
    log("LIBRARY: проба фокуса — ничего не сдвинулось");
    co_return;
  }
  // The step back uses the direction of the probe that worked, and `s` still holds the state from
  // before it. The focus is recorded only after the wait for that state to return.
  const double back = jump(-d);
  if (found == "c" && s.crate) {
    auto w = waitFor([&] { return crateIdOf(crate) == s.crate; }, back + 400);
    co_await w;
  } else if (found == "t") {
    auto w = waitFor([&] { return cur == s.cur; }, 300);
    co_await w;
  } else {
    auto w = waitFor([&] { return prepSelA == s.prep; }, 300);
    co_await w;
  }
  const JS f(found);
  setFocus(&f);
  log(std::string("LIBRARY: проба фокуса — ") + (found == "c" ? "крейты" : found == "t" ? "треки" : "Prepare"));
}

Task<void> Lib::switchFocus() {
  // With no known list to aim from, one Tab is pressed and no focus is recorded. Otherwise crates
  // lead to tracks, and any other list leads to crates.
  if (dbNav() && focus.empty()) {
    midiTab();
    co_return;
  }
  auto t = tabTo(focus == "c" ? "t" : "c");
  (void)co_await t;
}

// ---- blind navigation ----

Task<bool> Lib::blindGo(std::string f, std::string label, Pos target, Pos current,
                        std::optional<std::string> expect) {
  // The Tabs are counted from the recorded focus, which may be wrong. The loop below finds that
  // out from the list that really moves.
  auto first = tabsTo(f);
  co_await first;
  auto setTo = [this](const std::string& v) {
    const JS j(v);
    setFocus(&j);
  };
  for (int moves = 0;;) {
    if (navCancelled()) co_return false;
    // The snapshot is taken before the knob turns: whatever differs from it afterwards shows which
    // list had the focus.
    const auto sCrate = crateIdOf(crate);
    const auto sCur = cur;
    const auto sPrep = prepSelA;
    const int sVis = curVis();
    const bool sByWatch = focusByWatch;
    // A track row counts only in the list it was read in: once the move opened another crate
    // (the knob turned the crate panel), that list shows a cursor of its own, and correcting
    // towards the target there would turn the crate panel further.
    Pos here = current;
    if (f == "t") here = [this, current, sCrate] { return crateIdOf(crate) == sCrate ? current() : -1; };
    auto fwd = ways.jumpTo(label, target, here, expect);
    // Reaching the target proves where the focus is, so it is recorded as a fact, and a Prepare
    // move proves that panel open.
    if (co_await fwd) {
      setTo(f);
      if (f == "p") prepOpen = true;
      co_return true;
    }
    // The database shows a move only once Serato has committed it, and a busy Serato commits
    // after the knob's landing window: a move not seen yet is given that time before it counts
    // as none, or its Tab would take the focus off the list that did move.
    if (dbNav()) {
      auto seen = [&] {
        return crateIdOf(crate) != sCrate || cur != sCur || prepSelA != sPrep || curVis() != sVis;
      };
      if (!seen()) {
        auto late = waitFor([&] { return seen() || dbBehind(); }, LATE_COMMIT);
        co_await late;
        auto taken = listTaken();
        co_await taken;
      }
    }
    const bool crateMoved = crateIdOf(crate) != sCrate;
    // A new crate brings its own track cursor, so a changed cursor counts as a track move only
    // when the crate stayed.
    const bool curMoved = !crateMoved && sCur && cur != sCur;
    const bool prepMoved = sPrep && prepSelA && *sPrep != *prepSelA && posIn(prepA, prepSelA) >= 0;
    enum class Act { Crates, Tracks, Prepare, Nothing, Retry } act;
    // Prepare moving while another list was wanted calls for putting it back. In the remaining
    // cases the right list moved but fell short, and the next pass tries again without a Tab.
    const Act prepCheck = prepMoved && f != "p" ? Act::Prepare : Act::Retry;
    if (crateMoved)
      act = f != "c" && sCrate ? Act::Crates : prepCheck;
    else if (curMoved)
      act = f == "t" ? Act::Retry : crate ? Act::Tracks : prepCheck;
    else if (prepMoved)
      act = prepCheck;
    else
      act = Act::Nothing;

    bool tab = true;
    switch (act) {
      case Act::Crates: {
        log("LIBRARY: " + label + " — фокус был на крейтах: крейт назад и TAB");
        setTo("c");
        // The crate is turned back before the Tab, while the knob still drives the crate panel;
        // after it the knob would turn another list.
        auto back = ways.jumpTo(
            "назад к крейту", [this, sCrate] { return visPos(sCrate); }, [this] { return curVis(); }, sCrate);
        (void)co_await back;
        // Both waits let the old crate and its track cursor return, so the next pass doesn't take
        // its snapshot in mid-change.
        auto w1 = waitFor([this, sCrate] { return crateIdOf(crate) == sCrate; }, 600);
        co_await w1;
        auto w2 = waitFor([this] { return cur.has_value(); }, 600);
        co_await w2;
        break;
      }
      case Act::Tracks: {
        log("LIBRARY: " + label + " — фокус был на треках: курсор назад и TAB");
        setTo("t");
        // The track numbers are copied, so the way back is measured in the same list even if the
        // open crate is replaced meanwhile.
        std::vector<int> nums;
        if (crate)
          for (const auto& tr : crate->tracks) nums.push_back(tr.n);
        auto back = ways.jumpTo(
            "назад к треку", [nums, sCur] { return posIn(nums, sCur); },
            [this, nums] { return posIn(nums, cur); }, std::nullopt);
        (void)co_await back;
        break;
      }
      case Act::Prepare: {
        log("LIBRARY: " + label + " — фокус был на Prepare: курсор Prepare назад и TAB");
        setTo("p");
        prepOpen = true;
        auto back = ways.jumpTo(
            "назад в Prepare", [this, sPrep] { return posIn(prepA, sPrep); },
            [this] { return posIn(prepA, prepSelA); }, std::nullopt);
        (void)co_await back;
        break;
      }
      case Act::Nothing:
        // A changed panel row counts as movement even with the same crate open, so no Tab is
        // pressed and the next pass tries again.
        if (curVis() != sVis) {
          tab = false;
          break;
        }
        if (seratoSearching) {
          log("LIBRARY: " + label + " — ничего не сдвинулось, в Serato идёт поиск: TAB не жму");
          co_return false;
        }
        log("LIBRARY: " + label + " — ничего не сдвинулось (попытка " + std::to_string(moves + 1) + "): TAB");
        break;
      case Act::Retry:
        tab = false;
        break;
    }
    if (tab) {
      // sByWatch was read before the jump, so the blame falls on the source of the focus this pass
      // began with, not on the setTo calls above.
      if (sByWatch && !watchWrong) {
        log("LIBRARY: фокус по экрану оказался неверным — дальше только по базе");
        watchWrong = true;
      }
      // The branches above have recorded the list that really moved, so the advance starts from
      // the right place. With Prepare open and tracks wanted, a Tab from the crates lands on
      // Prepare; the next pass may find that out and press once more.
      midiTab();
      advanceFocus();
      co_await sleep(100);
    }
    if (++moves >= 4 || navCancelled()) co_return false;
  }
}

// ---- arrow keys in the crate panel ----

Task<bool> Lib::keyGotoCrate(std::string id, std::string label, int gen) {
  // Rows are looked up afresh at each use, because the panel can change during the waits. Without
  // a row for both the target and the cursor there is no distance to press.
  auto rowOf = [this, id] { return visPos(id); };
  if (keysDead || rowOf() == -1 || curVis() == -1) co_return false;
  if (focus != "c") {
    auto tab = ways.tabTo("c");
    if (!co_await tab) {
      log("LIBRARY: " + label + " — фокус Serato не на крейтах");
      co_return false;
    }
  }
  // From row 4 to row 9 this sends "down 5", and the other way "up 5". Equal rows are handled
  // before each call.
  auto press = [this](int c, int t) { keys(t > c ? "down " + std::to_string(t - c) : "up " + std::to_string(c - t)); };
  // Getting the focus may have taken a while, so a newer chase is looked for before the first
  // arrow goes out. True here means overtaken, not arrived.
  if (chaseId != gen) co_return true;
  int c = curVis();
  int t = rowOf();
  if (c == -1 || t == -1) co_return false;
  if (c == t) {
    log("LIBRARY: " + label + " — стрелками");
    co_return true;
  }
  press(c, t);
  {
    // The first press doubles as a test of the keys. A cursor still in place after the wait and
    // listTaken marks them dead, and later calls return at once.
    const int before = c;
    auto w = waitFor([this, before] { return curVis() != before; }, 600);
    co_await w;
    if (curVis() == before) {
      auto taken = listTaken();
      co_await taken;
    }
    if (curVis() == before) {
      keysDead = true;
      log("LIBRARY: стрелки не двигают курсор Serato — дальше кликом");
      keys("diag");
      co_return false;
    }
  }
  for (int fixes = 0;;) {
    // The time allowed grows with the distance of the last press: 5 rows give 5 * 150 + 400 = 1150
    // ms.
    auto s = waitSettled(t, std::abs(t - c) * 150.0 + 400);
    co_await s;
    if (fixes == 3) {
      log("LIBRARY: " + label + " — стрелками не доехал (курсор " + std::to_string(curVis()) + ", цель " +
          std::to_string(rowOf()) + ")");
      co_return false;
    }
    const int k = fixes++;
    if (chaseId != gen) co_return true;
    // Both rows are read again, so a correction covers a cursor that stopped short as well as a
    // target that shifted in the panel.
    c = curVis();
    t = rowOf();
    if (c == -1 || t == -1) co_return false;
    if (c == t) {
      log("LIBRARY: " + label + " — стрелками" + (k > 0 ? " (поправок: " + std::to_string(k) + ")" : ""));
      co_return true;
    }
    press(c, t);
  }
}

// Ends when the cursor is on the target row, has rested for more than 250 ms, or the limit has
// passed. It doesn't say which, so the caller must read the row again.
Task<void> Lib::waitSettled(int target, double limit) {
  const double t0 = monoMs();
  int r = curVis();
  double changed = t0;
  for (;;) {
    const double now = monoMs();
    // A list still settling in the database is a move not shown yet.
    if (int v = curVis(); v != r || (listSettling() && dbNav())) {
      // While the database list is settling, the rest period restarts on each pass, so only the
      // target or the limit can end the wait.
      r = v;
      changed = now;
    }
    if (r == target || now - changed > 250 || now - t0 > limit) co_return;
    co_await sleep(15);
  }
}

}  // namespace marovek
