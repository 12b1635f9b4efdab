// Screen alignment of the crate panel: the watcher's recognised rows placed on the panel model,
// and expansion changes made inside Serato adopted when the rows themselves show them.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "platform/Clock.h"
#include "platform/Queue.h"
#include "tools/core/library/AlignScreen.h"
#include "tools/core/nav/Lib.h"

namespace marovek {

namespace {

// More rows than any screen shows: such a report is not a screen and is not aligned.
constexpr size_t MAX_ROWS = 500;
// No screen reaches this far: a row placed beyond it is dropped, a highlight beyond it aligns
// nothing.
constexpr double MAX_POS = 1e6;

double numberAt(const JS::Array& r, size_t i) {
  if (i >= r.size()) return 0;
  auto d = r[i].number();
  return d && std::isfinite(*d) ? *d : 0;
}

std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : "», «") + id;
  return out;
}

}  // namespace

// The panel as the alignments see it, kept while the panel memo (`serial`) stays: its entries
// indexed for placing screens, and the crates that have children (the expansion candidates),
// numbered, with each entry's ancestors by number. Which entries Serato shows under a set of
// expanded crates is then a pass over numbers, for the expansion tests' many hypotheses.
struct Lib::AlignPanel {
  uint64_t serial = 0;
  std::vector<Library::Crate> crates;
  std::unique_ptr<Library::AlignIndex> index;  // over crates
  std::vector<std::string> cands;              // parents before children
  std::unordered_map<std::string, uint32_t> candAt;
  std::vector<std::vector<uint32_t>> ancestors;  // per entry
  // The shown list under the expanded set of the last call.
  std::vector<std::string> expanded;
  std::vector<uint32_t> view;
  std::shared_ptr<const std::vector<PanelItem>> vis;

  AlignPanel(uint64_t serial, const std::vector<PanelItem>& all) : serial(serial) {
    crates.reserve(all.size());
    ancestors.resize(all.size());
    for (size_t e = 0; e < all.size(); ++e) {
      const auto& p = all[e];
      crates.emplace_back(p.id, p.name, p.smart, p.special);
      for (auto& c : parents(p.id)) {
        const auto [it, fresh] = candAt.try_emplace(c, uint32_t(cands.size()));
        if (fresh) cands.push_back(std::move(c));
        ancestors[e].push_back(it->second);
      }
    }
    index = std::make_unique<Library::AlignIndex>(crates);
  }

  // The candidates among `ids`, as flags by number.
  std::vector<char> flags(const std::vector<std::string>& ids) const {
    std::vector<char> out(cands.size(), 0);
    for (const auto& id : ids)
      if (auto it = candAt.find(id); it != candAt.end()) out[it->second] = 1;
    return out;
  }

  // The entries shown when exactly the flagged crates are expanded: those whose every ancestor
  // is (the rule of Lib::visible).
  std::vector<uint32_t> shown(const std::vector<char>& open) const {
    std::vector<uint32_t> out;
    out.reserve(crates.size());
    for (uint32_t e = 0; e < crates.size(); ++e)
      if (std::all_of(ancestors[e].begin(), ancestors[e].end(),
                      [&](uint32_t c) { return open[c]; }))
        out.push_back(e);
    return out;
  }
};

void Lib::prepareAlign(const std::shared_ptr<Queue>& q) {
  const auto& all = panel();
  const uint64_t serial = panelMemo->serial;
  if (alignPanel && alignPanel->serial == serial) return;
  std::weak_ptr<Lib> weak = weak_from_this();
  q->async([weak, serial, all] {
    auto made = std::make_shared<AlignPanel>(serial, all);
    made->index->sorted();  // the whole index
    Queue::main().async([weak, made = std::move(made)] {
      auto self = weak.lock();
      if (!self || !self->panelIs(made->serial)) return;
      if (!self->alignPanel || self->alignPanel->serial != made->serial) self->alignPanel = made;
    });
  });
}

bool Lib::undoesOwnToggle(const std::vector<std::string>& h, std::optional<int> fs) const {
  return undoes(ownToggle, monoMs(), h, fs);
}

bool Lib::undoes(const std::optional<OwnToggle>& own, double now, const std::vector<std::string>& h,
                 std::optional<int> fs) {
  if (!own) return false;
  const bool older = (fs && own->fs && *fs <= *own->fs) || now - own->at < TOGGLE_HOLD;
  if (!older) return false;
  const bool open = std::find(h.begin(), h.end(), own->id) != h.end();
  return open == own->collapsed;
}

// One alignment's input, read off a report and the model when its turn comes, and what its
// search found. The search reads only this and what never changes of the panel it holds, so it
// may run off the main queue while the model goes on.
struct Lib::AlignRun {
  std::vector<Library::Row> rows;
  double selY = 0;
  std::optional<int> fs;
  std::function<void(std::optional<Aligned>)> done;
  // The model when the search was set off: the panel, and its entries shown then (`view`, `vis`;
  // the panel's own shown list follows the next alignment's expanded set).
  std::shared_ptr<AlignPanel> pan;
  std::vector<uint32_t> view;
  std::shared_ptr<const std::vector<PanelItem>> vis;
  std::vector<std::string> expanded;
  std::optional<int64_t> near;
  std::optional<OwnToggle> own;
  double now = 0;  // monotonic
  int tries = 0;
  // Found: the placement, and the expanded set it adopts.
  std::optional<Library::Align> a;
  std::optional<std::vector<std::string>> chosen;
};

std::shared_ptr<Lib::AlignRun> Lib::alignRun(const JS::Array& rowsIn, double selY, std::optional<int> fs) {
  if (rowsIn.size() > MAX_ROWS || !(std::fabs(selY) <= MAX_POS)) return nullptr;
  auto run = std::make_shared<AlignRun>();
  run->rows.reserve(rowsIn.size());
  for (const JS& v : rowsIn) {
    Library::Row r;
    if (const JS::Array* a = v.array()) {
      if (!a->empty()) r.t = (*a)[0].string() ? *(*a)[0].string() : (*a)[0].text();
      r.x = numberAt(*a, 1);
      r.y = numberAt(*a, 2);
      if (a->size() > 3) r.s = int32Of(&(*a)[3]);
    }
    if (std::fabs(r.x) <= MAX_POS && std::fabs(r.y) <= MAX_POS) run->rows.push_back(std::move(r));
  }
  run->selY = selY;
  run->fs = fs;
  return run;
}

void Lib::alignModel(AlignRun& run) {
  const auto& all = panel();
  if (alignCache.size() > 50000) alignCache.clear();
  // The panel's index and the shown list are kept while the panel and the expanded set stay
  // the same: most reports change neither.
  if (!alignPanel || alignPanel->serial != panelMemo->serial)
    alignPanel = std::make_shared<AlignPanel>(panelMemo->serial, all);
  const auto& pan = alignPanel;
  if (!pan->vis || pan->expanded != expanded) {
    pan->expanded = expanded;
    pan->view = pan->shown(pan->flags(expanded));
    auto vis = std::make_shared<std::vector<PanelItem>>();
    vis->reserve(pan->view.size());
    for (uint32_t e : pan->view) vis->push_back(all[e]);
    pan->vis = std::move(vis);
  }
  run.pan = pan;
  run.view = pan->view;
  run.vis = pan->vis;
  run.expanded = expanded;
  run.near.reset();
  if (alignIdx) run.near = static_cast<int64_t>(*alignIdx) - 7;
  run.own = ownToggle;
  run.now = monoMs();
}

void Lib::alignSearch(AlignRun& run, Library::AlignScreen::Cache& cache) {
  const AlignPanel& pan = *run.pan;
  const auto& expanded = run.expanded;
  Library::AlignScreen screen(run.rows, run.selY, *pan.index, cache);
  auto a = screen.place(run.view, run.near);
  std::optional<std::vector<std::string>> chosen;  // an adopted expansion
  if (!a || a->score < 0.9) {
    const std::vector<char> base = pan.flags(expanded);
    for (uint32_t c = 0; c < pan.cands.size(); ++c) {
      const std::string& cand = pan.cands[c];
      const bool has = base[c];
      const std::string under = cand + "%%";
      std::vector<char> open = base;
      if (has) {
        for (uint32_t d = 0; d < pan.cands.size(); ++d)
          if (d == c || pan.cands[d].starts_with(under)) open[d] = 0;
      } else {
        for (const auto& p : parents(cand)) open[pan.candAt.at(p)] = 1;
        open[c] = 1;
      }
      const auto viewH = pan.shown(open);
      // A placement below what could be adopted is of no use here.
      const double floor = std::max(0.8, a ? a->score + 0.15 : 0.0);
      auto aH = screen.place(viewH, std::nullopt, floor);
      if (!aH || aH->score < 0.8 || (a && aH->score < a->score + 0.15)) continue;
      bool evidence = false;
      for (int64_t i : aH->at) {
        if (i < 0 || i >= static_cast<int64_t>(viewH.size())) continue;
        const std::string& id = pan.crates[viewH[static_cast<size_t>(i)]].id;
        if (has ? id == cand : id.starts_with(under)) {
          evidence = true;
          break;
        }
      }
      if (!evidence) continue;
      std::vector<std::string> h;
      if (has) {
        for (const auto& e : expanded)
          if (e != cand && !e.starts_with(under)) h.push_back(e);
      } else {
        h = expanded;
        auto add = [&](const std::string& id) {
          if (std::find(h.begin(), h.end(), id) == h.end()) h.push_back(id);
        };
        for (const auto& p : parents(cand)) add(p);
        add(cand);
      }
      if (undoes(run.own, run.now, h, run.fs)) continue;
      a = std::move(aH);
      chosen = std::move(h);
    }
  }
  run.a = std::move(a);
  run.chosen = std::move(chosen);
}

std::optional<Lib::Aligned> Lib::alignFound(AlignRun& run) {
  if (!run.a) {
    if (nowMs() - whyAt > 3000) {
      whyAt = nowMs();
      log("LIBRARY: сверка не уверена — ?");
    }
    return std::nullopt;
  }
  auto vis = run.vis;
  if (run.chosen && *run.chosen != expanded) {
    std::vector<std::string> opened, closed;
    for (const auto& id : *run.chosen)
      if (std::find(expanded.begin(), expanded.end(), id) == expanded.end()) opened.push_back(id);
    for (const auto& id : expanded)
      if (std::find(run.chosen->begin(), run.chosen->end(), id) == run.chosen->end()) closed.push_back(id);
    expanded = std::move(*run.chosen);
    saveExpanded();
    std::string line = "LIBRARY: в Serato ";
    if (!opened.empty()) line += "развёрнут «" + joined(opened) + "»";
    if (!closed.empty()) line += " свёрнут «" + joined(closed) + "»";
    log(line);
    // The panel goes to the phones in a piece of work of its own: with 2,000 crates its rows
    // would double the alignment's time on the main queue.
    sendCratesLater();
    vis = std::make_shared<const std::vector<PanelItem>>(visible());
  }
  return Aligned{std::move(*run.a), std::move(vis)};
}

std::optional<Lib::Aligned> Lib::alignVisible(const JS::Array& rowsIn, double selY,
                                              std::optional<int> fs) {
  auto run = alignRun(rowsIn, selY, fs);
  if (!run) return std::nullopt;
  alignModel(*run);
  alignSearch(*run, alignCache);
  return alignFound(*run);
}

void Lib::alignThen(const JS::Array& rows, double selY, std::optional<int> fs,
                    std::function<void(std::optional<Aligned>)> done) {
  auto run = alignRun(rows, selY, fs);
  if (!run) return done(std::nullopt);
  run->done = std::move(done);
  alignLine.push_back(Waiting{std::nullopt, std::nullopt, run});
  takeTurns();
}

void Lib::alignTurn(const JS::Array& rows, double selY, std::optional<int> fs,
                    std::function<void(std::optional<Aligned>)> done) {
  auto run = alignRun(rows, selY, fs);
  if (!run) return done(std::nullopt);
  run->done = std::move(done);
  alignStart(run);
}

void Lib::alignStart(const std::shared_ptr<AlignRun>& run) {
  alignModel(*run);
  if (run->pan->crates.size() <= ALIGN_INLINE) {
    alignSearch(*run, alignCache);
    auto done = std::move(run->done);
    return done(alignFound(*run));
  }
  // A big panel: the search runs on the shared pool with the cache lent to it, and the
  // reports that come meanwhile wait their turn (alignLine), so they are taken in order.
  alignBusy = true;
  auto cache = std::make_shared<Library::AlignScreen::Cache>(std::move(alignCache));
  alignCache.clear();
  std::weak_ptr<Lib> weak = weak_from_this();
  Queue& aside = alignQueue ? *alignQueue : Queue::global();
  aside.async([weak, run, cache] {
    alignSearch(*run, *cache);
    Queue::main().async([weak, run, cache] {
      auto self = weak.lock();
      if (!self) return;
      self->alignCache = std::move(*cache);
      self->alignBusy = false;
      self->alignDone(run);
    });
  });
}

bool Lib::AlignWait::await_suspend(std::coroutine_handle<> hh) {
  h = hh;
  lib->alignThen(rows, selY, std::nullopt, [this](std::optional<Aligned> r) {
    result = std::move(r);
    done = true;
    if (waiting) h.resume();
  });
  waiting = !done;
  return waiting;
}

void Lib::alignDone(const std::shared_ptr<AlignRun>& run) {
  // The panel or the expanded set moved while the search ran (the phone expanded a crate, the
  // database changed the panel, the memo not yet rebuilt): the rows are placed again on the
  // model as it is now, as they would have been had they come a moment later. A model that
  // keeps moving gives up.
  const bool moved = !panelIs(run->pan->serial) || run->expanded != expanded;
  if (moved && ++run->tries <= 2) {
    alignStart(run);
  } else {
    auto done = std::move(run->done);
    done(moved ? std::nullopt : alignFound(*run));
  }
  takeTurns();
}

}  // namespace marovek
