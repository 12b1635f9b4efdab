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

std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : "», «") + id;
  return out;
}

}  // namespace

std::optional<Lib::Aligned> Lib::alignVisible(const JS::Array& rowsIn, double selY) {
  if (rowsIn.size() > MAX_ROWS || !(std::fabs(selY) <= MAX_POS)) return std::nullopt;
  const auto all = panel();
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
  auto chosen = expanded;
  auto a = Library::alignRows(rows, selY, crates(visible()), alignCache, near);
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
      const std::set<std::string> hs(h.begin(), h.end());
      std::vector<PanelItem> visH;
      for (const auto& p : all) {
        auto ps = parents(p.id);
        if (std::all_of(ps.begin(), ps.end(), [&](const std::string& x) { return hs.count(x) > 0; }))
          visH.push_back(p);
      }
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
  if (chosen != expanded) {
    std::vector<std::string> opened, closed;
    for (const auto& id : chosen)
      if (std::find(expanded.begin(), expanded.end(), id) == expanded.end()) opened.push_back(id);
    for (const auto& id : expanded)
      if (std::find(chosen.begin(), chosen.end(), id) == chosen.end()) closed.push_back(id);
    expanded = std::move(chosen);
    saveExpanded();
    std::string line = "LIBRARY: в Serato ";
    if (!opened.empty()) line += "развёрнут «" + joined(opened) + "»";
    if (!closed.empty()) line += " свёрнут «" + joined(closed) + "»";
    log(line);
    sendCrates();
  }
  return Aligned{std::move(*a), visible()};
}

}  // namespace marovek
