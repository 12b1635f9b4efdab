// Navigation jobs: the queue that runs the phone's "go to" requests one at a time, and the
// drivers that chain the ways of moving Serato's cursor for a track, a crate or a Prepare row.
#include <algorithm>
#include <chrono>
#include <regex>

#include "platform/Clock.h"
#include "platform/Queue.h"
#include "tools/core/Core.h"
#include "tools/core/library/RowMatch.h"
#include "tools/core/nav/Lib.h"

namespace marovek {

namespace {

std::string focusText(const std::string& f) { return f.empty() ? "?" : f; }

// Lets the job start on a later turn of the main queue.
struct Later {
  // Held weakly, so a queued start doesn't keep Lib alive; if Lib is gone when the turn comes, the
  // coroutine is not resumed and no job code touches it.
  std::weak_ptr<Lib> lib;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    Queue::main().asyncAfter(std::chrono::nanoseconds(0), [lib = lib, h] {
      if (lib.lock()) h.resume();
    });
  }
  void await_resume() const noexcept {}
};

}  // namespace

// The drivers below call each way of moving through the ways table and not directly, so a single
// entry can be replaced without touching the order in which the drivers try them.
void Lib::navDefaults() {
  ways.tabTo = [this](std::string area) { return tabTo(std::move(area)); };
  ways.blindGo = [this](std::string f, std::string label, Pos target, Pos cur, std::optional<std::string> expect) {
    return blindGo(std::move(f), std::move(label), std::move(target), std::move(cur), std::move(expect));
  };
  ways.clickTo = [this](std::string area, std::string label, RowMatch match, int targetIdx,
                        std::optional<std::string> expect) {
    return clickTo(std::move(area), std::move(label), std::move(match), targetIdx, std::move(expect));
  };
  ways.keyGotoCrate = [this](std::string id, std::string label, int gen) {
    return keyGotoCrate(std::move(id), std::move(label), gen);
  };
  ways.jumpTo = [this](std::string label, Pos target, Pos cur, std::optional<std::string> expect) {
    return jumpTo(std::move(label), std::move(target), std::move(cur), std::move(expect));
  };
  ways.gotoCrate = [this](int row, std::function<void()> done) { return gotoCrate(row, std::move(done)); };
}

void Lib::installNav() {
  // The callbacks stored in core hold Lib weakly and do nothing once it is gone. The queued jobs
  // carry a raw pointer instead, which works because Later and Sleep resume a job only after
  // finding Lib alive.
  std::weak_ptr<Lib> weak = weak_from_this();
  core->libGoto = [weak](int n) {
    if (auto s = weak.lock()) s->nav([l = s.get(), n] { return l->gotoTrack(n); });
  };
  core->libGotoCrate = [weak](int n) {
    if (auto s = weak.lock()) s->nav([l = s.get(), n] { return l->gotoCrate(n, {}); });
  };
  core->libPrepare = [weak](int n) {
    if (auto s = weak.lock()) s->nav([l = s.get(), n] { return l->gotoPrepare(n); });
  };
  // Toggling a crate skips the queue: it neither waits for a running job nor supersedes one.
  core->libToggleCrate = [weak](int row) {
    if (auto s = weak.lock()) s->toggleCrate(row);
  };
  installInput();
}

// ---- the queue ----

Job Lib::detach(Task<void> t) { co_await t; }

// Each request gets a new generation and its own slot, and waits on the slot before it. Say
// request 1 is running when 2 and 3 arrive: 2 waits on 1 and 3 waits on 2. When 1 ends, 2 sees
// that navGen is already 3, skips its job and passes control on, so only the newest waiting
// request runs.
void Lib::nav(std::function<Task<void>()> job) {
  const int gen = ++navGen;
  auto prev = navTask;
  navTask = std::make_shared<NavSlot>();
  navJob(std::move(prev), navTask, gen, std::move(job));
}

Job Lib::navJob(std::shared_ptr<NavSlot> prev, std::shared_ptr<NavSlot> me, int gen,
                std::function<Task<void>()> job) {
  // Awaited as named objects: temporaries with destructors inside co_await are not safe with
  // every compiler.
  Later turn{weak_from_this()};
  // Nothing of the job runs inside nav() itself, so the caller gets control back first.
  co_await turn;
  if (prev && !prev->done) {
    // Parks this job in its predecessor's slot. A slot has room for one waiter, which is enough
    // because nav() replaces navTask on each call. The raw pointer stays valid since prev is held
    // in this coroutine's frame.
    struct After {
      NavSlot* slot;
      bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<> h) noexcept { slot->next = h; }
      void await_resume() const noexcept {}
    };
    After after{prev.get()};
    co_await after;
  }
  if (navGen == gen) {
    // Lets knob messages already placed on the timeline play out first, so that an earlier move
    // doesn't mix with the new job's. If the knob is already free the difference is negative and
    // the wait is zero.
    co_await sleep(knobFreeAt - monoMs());
    navRun = gen;
    if (dbNav()) initialFocus();
    auto t = job();
    co_await t;
  }
  // Reached by skipped jobs too; otherwise everything queued behind them would stay parked. The
  // flag is set before the successor is resumed, and a job that looks at the slot later sees it
  // and doesn't park.
  me->done = true;
  if (auto next = std::exchange(me->next, {})) next.resume();
}

// ---- going to a track ----

Task<void> Lib::gotoTrack(int n) {
  if (!crate) {
    log("LIBRARY: к треку — крейт неизвестен");
    co_return;
  }
  const std::string num = std::to_string(n);
  const std::string label = "трек #" + num;
  auto indexOf = [this](std::optional<int> k) { return trackIndex(k); };
  // Positions are functions because the crate and the cursor can change while the job is
  // suspended; each call looks them up afresh and gives -1 when there is no such row.
  Pos target = [indexOf, n] { return indexOf(n); };
  Pos current = [indexOf, this] { return indexOf(cur); };
  auto known = [&] { return target() >= 0; };

  if (dbNav()) {
    if (jumpDead) {
      log("LIBRARY: к треку #" + num + " — ручка браузера не двигает курсор (основной контроллер подключён?)");
      co_return;
    }
    if (!cur || !known()) {
      log("LIBRARY: к треку #" + num + " — курсор трека в базе неизвестен");
      co_return;
    }
    auto blind = ways.blindGo("t", label, target, current, std::nullopt);
    if (co_await blind) co_return;
    if (!navCancelled()) log("LIBRARY: к треку #" + num + " — по базе не вышло (фокус " + focusText(focus) + ")");
    co_return;
  }
  bool onTracks = focus == "t";
  if (!onTracks && !jumpDead && cur) {
    auto tab = ways.tabTo("t");
    onTracks = co_await tab;
    if (!onTracks && navCancelled()) co_return;
  }
  // This branch ends the job whether or not the blind move works: without sight of the focus, the
  // later ways are not tried.
  if (!watchSeesFocus() && !jumpDead && cur && known()) {
    auto blind = ways.blindGo("t", label, target, current, std::nullopt);
    if (co_await blind) co_return;
    if (!navCancelled()) log("LIBRARY: к треку #" + num + " — без экрана не вышло (фокус " + focusText(focus) + ")");
    co_return;
  }
  if (onTracks && cur && known()) {
    auto knob = ways.jumpTo(label, target, current, std::nullopt);
    if (co_await knob) co_return;
    if (navCancelled()) co_return;
  }
  // The crate may have gone during the awaits above, and it is dereferenced next.
  if (!crate) co_return;
  const bool byTitle = crate->byTitle;
  std::string clickLabel = label;
  if (byTitle) {
    const int i = target();
    // If the track has left the list by now, the label falls back to its number.
    clickLabel =
        "трек «" + (i >= 0 ? std::string(crate->tracks[static_cast<size_t>(i)].t) : num) + "»";
  }
  auto click = ways.clickTo(byTitle ? "s" : "t", clickLabel, trackRows(n), target(), std::nullopt);
  if (co_await click) co_return;
  if (navCancelled()) co_return;
  // focus is read again here because onTracks dates from before the knob and click attempts. The
  // chase runs on timers, so this job ends and frees the queue while the chase goes on.
  if (cur && focus == "t") {
    chase(label, target, current);
    co_return;
  }
  log("LIBRARY: доезд к треку — курсор неизвестен или фокус не на треках");
}

// Turns a track number into its row in the open crate. With tracks numbered 3, 7 and 9, number 7
// gives row 1 and number 8 gives -1. On duplicate numbers the first row wins.
int Lib::trackIndex(std::optional<int> n) const {
  if (!crate || !n) return -1;
  const auto& tr = crate->tracks;
  for (size_t i = 0; i < tr.size(); ++i)
    if (tr.n(i) == *n) return static_cast<int>(i);
  return -1;
}

// Builds the test a click uses on each recognised row: whether it is the wanted track, and which
// row it is, so that the distance to the target can be told even from a wrong row. The lambdas use
// the crate as it is when called, not as it was when they were built.
Lib::RowMatch Lib::trackRows(int n) {
  auto indexOf = [this](std::optional<int> k) { return trackIndex(k); };
  if (crate && crate->byTitle) {
    return [this, n, indexOf](const std::string& text, std::optional<int>) {
      if (!crate) return RowHit{};
      const auto m = Library::matchTrack(crate->tracks, true, text);
      return RowHit{m == n, indexOf(m)};
    };
  }
  return [n, indexOf](const std::string& text, std::optional<int>) {
    const auto m = trackCell(text);
    return RowHit{m == n, indexOf(m)};
  };
}

// Accepts a cell only if the whole text is a number of one to four digits with optional spaces
// around it: " 12 " gives 12, while "12a" and "12345" give nothing. The digit limit also keeps
// stoi within int.
std::optional<int> Lib::trackCell(const std::string& text) {
  static const std::regex cell(R"(^\s*(\d{1,4})\s*$)");
  std::smatch m;
  if (!std::regex_match(text, m, cell)) return std::nullopt;
  return std::stoi(m[1].str());
}

// ---- going to a crate ----

namespace {

// The panel row ids a recognised crate row stands for, from one match: with its icon class
// (1 smart, 0 plain) picking between two rows of one name, and without it.
struct CrateIds {
  std::optional<std::string> byClass, plain;
};

CrateIds crateIds(const std::vector<PanelItem>& rows, const std::string& text, int cls) {
  // Special rows have no entry to match by name; their id is "@" plus the index, so index 2 gives
  // "@2", and the icon class plays no part.
  if (int k = Library::specialRow(text); k >= 0) {
    std::string id(1, '@');
    id += std::to_string(k);
    return {id, id};
  }
  std::vector<Library::Crate> crates;
  crates.reserve(rows.size());
  for (const auto& r : rows) crates.emplace_back(r.id, r.name, r.smart, false);
  auto m = Library::matchCrate(crates, text);
  if (!m) return {};
  CrateIds out{m->id, m->id};
  // The icon class matters only when the name is shared. With a plain and a smart "House", class 1
  // makes byClass the smart row, while plain stays whichever row matchCrate chose. If no row has
  // that class, byClass keeps the matched id as well.
  const auto same = std::count_if(rows.begin(), rows.end(), [&](const PanelItem& r) { return r.name == m->name; });
  if (same >= 2 && (cls == 0 || cls == 1)) {
    for (const auto& r : rows)
      if (r.name == m->name && r.smart == (cls == 1)) {
        out.byClass = r.id;
        break;
      }
  }
  return out;
}

}  // namespace

std::optional<std::string> Lib::rowId(const std::string& text, int cls) { return crateIds(libList(), text, cls).byClass; }

// The hit is decided by the class-aware id, so a namesake of the other kind is not taken for the
// target, while the position comes from the name match alone. A missing class becomes -1, which
// turns the class choice off.
Lib::RowMatch Lib::crateRows(std::string id) {
  return [this, id = std::move(id)](const std::string& text, std::optional<int> cls) {
    const CrateIds ids = crateIds(libList(), text, cls.value_or(-1));
    return RowHit{ids.byClass == id, visPos(ids.plain)};
  };
}

// n is a zero-based row of the panel as it is now; anything outside it is ignored without a log
// line.
Task<void> Lib::gotoCrate(int n, std::function<void()> done) {
  const auto rows = panel();
  if (n < 0 || static_cast<size_t>(n) >= rows.size()) co_return;
  // The id is kept rather than the row, since the panel can change during the awaits; target()
  // finds the row again by id.
  const std::string id = rows[static_cast<size_t>(n)].id;
  const std::string name = rows[static_cast<size_t>(n)].name;
  const std::string label = id.starts_with("@") ? name : "крейт " + name;
  // Taking a new chaseId stops any chase or walk still running on timers, since both compare their
  // own id with it on each tick. It also lets this call notice later that something newer has
  // started.
  const int my = ++chaseId;
  Pos target = [this, id] { return visPos(id); };
  Pos current = [this] { return curVis(); };
  // After a success by blind steps, the knob or the keys.
  auto finish = [this, my, done] {
    // The check is made again after the success, so done is not scheduled for an operation that
    // has been superseded.
    if (done && chaseId == my) later(150, [done](Lib&) { done(); });
  };
  auto shown = [&] { return target() >= 0 && curVis() >= 0; };

  if (dbNav()) {
    if (jumpDead) {
      log("LIBRARY: " + label + " — ручка браузера не двигает курсор (основной контроллер подключён?)");
      co_return;
    }
    if (!shown()) {
      log("LIBRARY: " + label + " — место курсора в панели неизвестно (цель " + std::to_string(target()) +
          ", курсор " + std::to_string(curVis()) + ")");
      co_return;
    }
    auto blind = ways.blindGo("c", label, target, current, id);
    if (co_await blind) {
      finish();
    } else if (!navCancelled()) {
      log("LIBRARY: " + label + " — по базе не вышло (фокус " + focusText(focus) + ")");
    }
    co_return;
  }
  bool onCrates = focus == "c";
  if (!onCrates && !jumpDead) {
    auto tab = ways.tabTo("c");
    onCrates = co_await tab;
    if (!onCrates && navCancelled()) co_return;
  }
  if (!watchSeesFocus() && !jumpDead && dbNav() && shown()) {
    auto blind = ways.blindGo("c", label, target, current, id);
    if (co_await blind) {
      finish();
    } else if (!navCancelled()) {
      log("LIBRARY: " + label + " — без экрана не вышло (фокус " + focusText(focus) + ")");
    }
    co_return;
  }
  if (dbNav() && shown() && onCrates) {
    auto knob = ways.jumpTo(label, target, current, id);
    if (co_await knob) {
      finish();
      co_return;
    }
    if (navCancelled()) co_return;
  }
  if (chaseId != my) co_return;
  if (dbNav()) {
    auto keys = ways.keyGotoCrate(id, label, my);
    if (co_await keys) {
      finish();
      co_return;
    }
    if (chaseId != my || navCancelled()) co_return;
  }
  auto click = ways.clickTo("c", label, crateRows(id), target(), id);
  if (co_await click) {
    // Only a click of this call, not one superseded by a newer operation, finishes; when the
    // database follows the cursor, only once it shows the target crate open.
    const int clickId = chaseId;
    // Example: with my = 7, a click that leaves chaseId at 8 may finish, while 9 means that
    // something else has started since. The same id is compared again when the timer fires.
    if (done && clickId == my + 1) {
      const bool check = dbNav();
      later(check ? 450 : 250, [done, clickId, check, id](Lib& l) {
        if (l.chaseId != clickId) return;
        if (check && l.curId() != id) return;
        done();
      });
    }
    co_return;
  }
  if (navCancelled()) co_return;
  // Cursor steps act on whatever has the focus, so they are sent only when that is the crates.
  if (focus != "c") {
    log("LIBRARY: доезд к крейту — фокус Serato не на крейтах, не трогаю");
    co_return;
  }
  // A chase needs a known starting row. Without one, walk() steps until the cursor reaches a crate
  // the panel knows and then hands over to a chase.
  if (curVis() >= 0) {
    chase(label, target, current, done);
    co_return;
  }
  walk(label, id, done);
}

// ---- the search walk ----

struct Lib::Walk {
  int my = 0;
  std::string label, id;
  std::function<void()> done;
  int dir = 1;
  // Steps the walk may still send; a step after a reversal counts too.
  int left = 15;
  bool reversed = false;
  // Normalised crate text from before the last step; a different text is the sign that the cursor
  // moved.
  std::string before;
  double at = 0;  // monotonic
};

void Lib::walk(std::string label, std::string id, std::function<void()> done) {
  auto w = std::make_shared<Walk>();
  w->my = ++chaseId;
  w->label = std::move(label);
  w->id = std::move(id);
  w->done = std::move(done);
  static const std::regex up("itunes|apple music|recorded|history|prepare", std::regex::icase);
  // Only the first direction is guessed from the row's name: these names start the search upwards,
  // any other downwards. walkLook can still turn it round.
  w->dir = std::regex_search(crateText, up) ? -1 : 1;
  log("LIBRARY: доезд (" + w->label + ") — курсор на «" + crateText + "», ищу знакомый крейт " +
      (w->dir < 0 ? "▲" : "▼"));
  walkStep(w);
}

// Sends one step at a time, because the cursor's row is unknown and a larger batch could run past
// the first known crate. Once the row is known, chase() takes a new chaseId, which also ends this
// walk.
void Lib::walkStep(const std::shared_ptr<Walk>& w) {
  if (chaseId != w->my) return;
  if (curVis() >= 0) {
    const std::string id = w->id;
    return chase(w->label, [this, id] { return visPos(id); }, [this] { return curVis(); }, w->done);
  }
  if (--w->left < 0) return log("LIBRARY: доезд (" + w->label + ") — знакомый крейт не нашёлся, стоп");
  w->before = Library::norm(crateText);
  w->at = monoMs();
  sendSteps(w->dir);
  later(60, [w](Lib& l) { l.walkLook(w); });
}

void Lib::walkLook(const std::shared_ptr<Walk>& w) {
  if (chaseId != w->my) return;
  if (curVis() >= 0) return walkStep(w);
  if (Library::norm(crateText) != w->before) return walkStep(w);
  // 900 ms without a change is taken as the end of the list. The walk turns round once; reversed
  // is not cleared afterwards, so a second stall ends it even if the cursor moved in between.
  if (monoMs() - w->at > 900) {
    if (w->reversed) return log("LIBRARY: доезд (" + w->label + ") — курсор не двигается, стоп");
    w->reversed = true;
    w->dir = -w->dir;
    return walkStep(w);
  }
  later(50, [w](Lib& l) { l.walkLook(w); });
}

// ---- going to a Prepare row ----

Task<void> Lib::gotoPrepare(int n) {
  if (n < 1 || static_cast<size_t>(n) > prepA.size()) co_return;
  // Nothing selected in Prepare: where the focus is is no longer known.
  if (!prepSelA) focus.clear();
  const std::string label = "Prepare #" + std::to_string(n);
  // Looks the selected entry up on each call, so a reordered list gives its new row, and a
  // selection no longer in the list gives -1.
  Pos current = [this] {
    if (!prepSelA) return -1;
    auto it = std::find(prepA.begin(), prepA.end(), *prepSelA);
    return it == prepA.end() ? -1 : static_cast<int>(it - prepA.begin());
  };
  auto blind = ways.blindGo("p", label, [n] { return n - 1; }, current, std::nullopt);
  if (co_await blind) co_return;
  log("LIBRARY: Prepare #" + std::to_string(n) + " — не вышло (панель Prepare в Serato закрыта?)");
  send(JS(JS::Object{{"k", "prepclosed"}}));
}

}  // namespace marovek
