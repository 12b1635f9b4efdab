// Screen alignment of the crate panel: the watcher's recognised rows placed on the panel model,
// and expansion changes made inside Serato adopted when the rows themselves show them.
#include <algorithm>
#include <cmath>
#include <set>

#include "platform/Clock.h"
#include "tools/core/nav/Lib.h"

namespace marovek {

namespace {

// More rows than any screen shows: such a report is not a screen and is not aligned.
constexpr size_t MAX_ROWS = 500;
// No screen reaches this far: a row placed beyond it is dropped, a highlight beyond it aligns
// nothing.
constexpr double MAX_POS = 1e6;

std::vector<Library::Crate> crates(const std::vector<PanelItem>& items) {
  std::vector<Library::Crate> out;
  out.reserve(items.size());
  for (const auto& p : items) out.emplace_back(p.id, p.name, p.smart, p.special);
  return out;
}

double numberAt(const JS::Array& r, size_t i) {
  if (i >= r.size()) return 0;
  auto d = r[i].number();
  return d && std::isfinite(*d) ? *d : 0;
}

bool hidden(std::string_view id) { return id.starts_with("smart:") || id.starts_with("\u2605"); }

// The entries Serato shows when exactly the crates in `open` are expanded: those whose every
// ancestor is open (the rule of Lib::visible, on a panel already at hand).
std::vector<PanelItem> shownUnder(const std::vector<PanelItem>& all, const std::set<std::string>& open) {
  std::vector<PanelItem> out;
  out.reserve(all.size());
  for (const auto& p : all) {
    if (p.id.find("%%") != std::string::npos) {
      auto ps = Lib::parents(p.id);
      if (!std::all_of(ps.begin(), ps.end(), [&](const std::string& x) { return open.count(x) > 0; })) continue;
    }
    out.push_back(p);
  }
  return out;
}

std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : "», «") + id;
  return out;
}

}  // namespace

std::optional<Lib::Aligned> Lib::alignVisible(const JS::Array& rowsIn, double selY) {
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
  // The shown list and its crates are kept while the panel and the expanded set stay the same:
  // most reports change neither.
  const uint64_t serial = panelMemo->serial;
  if (!alignShown || alignShown->serial != serial || alignShown->expanded != expanded) {
    auto shown = std::make_shared<std::vector<PanelItem>>(
        shownUnder(all, std::set<std::string>(expanded.begin(), expanded.end())));
    alignShown = AlignShown{serial, expanded, shown, crates(*shown)};
  }
  std::shared_ptr<const std::vector<PanelItem>> vis = alignShown->vis;
  auto a = Library::alignRows(rows, selY, alignShown->crates, alignCache, near);
  if (!a || a->score < 0.9) {
    std::vector<std::string> cands;
    std::set<std::string> seen;
    for (const auto& p : all) {
      if (hidden(p.id)) continue;
      for (auto& c : parents(p.id))
        if (seen.insert(c).second) cands.push_back(std::move(c));
    }
    for (const auto& c : cands) {
      const bool has = std::find(expanded.begin(), expanded.end(), c) != expanded.end();
      const std::string under = c + "%%";
      std::vector<std::string> h;
      if (has) {
        for (const auto& e : expanded)
          if (e != c && !e.starts_with(under)) h.push_back(e);
      } else {
        h = expanded;
        auto add = [&](const std::string& id) {
          if (std::find(h.begin(), h.end(), id) == h.end()) h.push_back(id);
        };
        for (const auto& p : parents(c)) add(p);
        add(c);
      }
      const auto visH = shownUnder(all, std::set<std::string>(h.begin(), h.end()));
      auto aH = Library::alignRows(rows, selY, crates(visH), alignCache, std::nullopt);
      if (!aH || aH->score < 0.8 || (a && aH->score < a->score + 0.15)) continue;
      bool evidence = false;
      for (int64_t i : aH->at) {
        if (i < 0 || i >= static_cast<int64_t>(visH.size())) continue;
        const std::string& id = visH[static_cast<size_t>(i)].id;
        if (has ? id == c : id.starts_with(under)) {
          evidence = true;
          break;
        }
      }
      if (!evidence) continue;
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
    sendCrates();
    vis = std::make_shared<const std::vector<PanelItem>>(visible());
  }
  return Aligned{std::move(*a), std::move(vis)};
}

}  // namespace marovek
