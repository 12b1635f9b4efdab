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
      if (!self || !self->panelMemo || self->panelMemo->serial != made->serial) return;
      if (!self->alignPanel || self->alignPanel->serial != made->serial) self->alignPanel = made;
    });
  });
}

bool Lib::undoesOwnToggle(const std::vector<std::string>& h, std::optional<int> fs) const {
  if (!ownToggle) return false;
  const bool older =
      (fs && ownToggle->fs && *fs <= *ownToggle->fs) || monoMs() - ownToggle->at < TOGGLE_HOLD;
  if (!older) return false;
  const bool open = std::find(h.begin(), h.end(), ownToggle->id) != h.end();
  return open == ownToggle->collapsed;
}

std::optional<Lib::Aligned> Lib::alignVisible(const JS::Array& rowsIn, double selY,
                                              std::optional<int> fs) {
  if (rowsIn.size() > MAX_ROWS || !(std::fabs(selY) <= MAX_POS)) return std::nullopt;
  // Nothing below reads the lists again before the expansion tests are done.
  const auto& all = panel();
  std::vector<Library::Row> rows;
  rows.reserve(rowsIn.size());
  for (const JS& v : rowsIn) {
    Library::Row r;
    if (const JS::Array* a = v.array()) {
      if (!a->empty()) r.t = (*a)[0].string() ? *(*a)[0].string() : (*a)[0].text();
      r.x = numberAt(*a, 1);
      r.y = numberAt(*a, 2);
      if (a->size() > 3) r.s = int32Of(&(*a)[3]);
    }
    if (std::fabs(r.x) <= MAX_POS && std::fabs(r.y) <= MAX_POS) rows.push_back(std::move(r));
  }
  if (alignCache.size() > 50000) alignCache.clear();
  std::optional<int64_t> near;
  if (alignIdx) near = static_cast<int64_t>(*alignIdx) - 7;
  std::optional<std::vector<std::string>> chosen;  // an adopted expansion
  // The panel's index and the shown list are kept while the panel and the expanded set stay
  // the same: most reports change neither.
  if (!alignPanel || alignPanel->serial != panelMemo->serial)
    alignPanel = std::make_shared<AlignPanel>(panelMemo->serial, all);
  const auto pan = alignPanel;
  if (!pan->vis || pan->expanded != expanded) {
    pan->expanded = expanded;
    pan->view = pan->shown(pan->flags(expanded));
    auto vis = std::make_shared<std::vector<PanelItem>>();
    vis->reserve(pan->view.size());
    for (uint32_t e : pan->view) vis->push_back(all[e]);
    pan->vis = std::move(vis);
  }
  std::shared_ptr<const std::vector<PanelItem>> vis = pan->vis;
  Library::AlignScreen screen(rows, selY, *pan->index, alignCache);
  auto a = screen.place(pan->view, near);
  if (!a || a->score < 0.9) {
    const std::vector<char> base = pan->flags(expanded);
    for (uint32_t c = 0; c < pan->cands.size(); ++c) {
      const std::string& cand = pan->cands[c];
      const bool has = base[c];
      const std::string under = cand + "%%";
      std::vector<char> open = base;
      if (has) {
        for (uint32_t d = 0; d < pan->cands.size(); ++d)
          if (d == c || pan->cands[d].starts_with(under)) open[d] = 0;
      } else {
        for (const auto& p : parents(cand)) open[pan->candAt.at(p)] = 1;
        open[c] = 1;
      }
      const auto viewH = pan->shown(open);
      // A placement below what could be adopted is of no use here.
      const double floor = std::max(0.8, a ? a->score + 0.15 : 0.0);
      auto aH = screen.place(viewH, std::nullopt, floor);
      if (!aH || aH->score < 0.8 || (a && aH->score < a->score + 0.15)) continue;
      bool evidence = false;
      for (int64_t i : aH->at) {
        if (i < 0 || i >= static_cast<int64_t>(viewH.size())) continue;
        const std::string& id = pan->crates[viewH[static_cast<size_t>(i)]].id;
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
      if (undoesOwnToggle(h, fs)) continue;
      a = std::move(aH);
      chosen = std::move(h);
    }
  }
  if (!a) {
    if (nowMs() - whyAt > 3000) {
      whyAt = nowMs();
      log("LIBRARY: сверка не уверена — ?");
    }
    return std::nullopt;
  }
  if (chosen && *chosen != expanded) {
    std::vector<std::string> opened, closed;
    for (const auto& id : *chosen)
      if (std::find(expanded.begin(), expanded.end(), id) == expanded.end()) opened.push_back(id);
    for (const auto& id : expanded)
      if (std::find(chosen->begin(), chosen->end(), id) == chosen->end()) closed.push_back(id);
    expanded = std::move(*chosen);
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
  return Aligned{std::move(*a), std::move(vis)};
}

}  // namespace marovek
