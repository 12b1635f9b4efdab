#include "tools/core/library/AlignScreen.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "tools/core/library/SimBound.h"

namespace marovek::Library {

namespace {

// A pair bounded at or below `low` counts as `low`. An offset none of whose pairs is above it
// then cannot reach the least mean that can matter (the floor less the 0.08 margin), so only
// offsets that some pair above it votes for are looked at. LOW serves the lowest floor, 0.55;
// a higher floor takes a higher `low`, and so fewer pairs.
constexpr double LOW = 0.45;
// Room for rounding between a bound and the mean it bounds.
constexpr double SLACK = 1e-9;

// ⌊v + 0.5⌋ as a 64-bit integer; nothing when it is not finite or does not fit.
std::optional<int64_t> slotOf(double v) {
  const double f = std::floor(v + 0.5);
  if (!std::isfinite(f) || f < -9223372036854775808.0 || f >= 9223372036854775808.0)
    return std::nullopt;
  return int64_t(f);
}

std::optional<int64_t> plus(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

}  // namespace

AlignScreen::AlignScreen(const std::vector<Row>& rows, double selY, const AlignIndex& index,
                         Cache& cache)
    : index_(index), cache_(cache) {
  std::vector<size_t> kept;
  for (size_t i = 0; i < rows.size(); ++i)
    if (!trimmed(rows[i].t).empty()) kept.push_back(i);
  if (kept.size() < 3) return;
  for (size_t i : kept)
    if (!std::isfinite(rows[i].y)) return;
  if (!std::isfinite(selY)) return;
  std::stable_sort(kept.begin(), kept.end(),
                   [&](size_t a, size_t b) { return rows[a].y < rows[b].y; });
  std::vector<double> gaps;
  for (size_t i = 1; i < kept.size(); ++i) {
    const double d = rows[kept[i]].y - rows[kept[i - 1]].y;
    if (d > 6) gaps.push_back(d);
  }
  if (gaps.empty()) return;
  std::sort(gaps.begin(), gaps.end());
  h_ = gaps[gaps.size() / 2];
  const double y0 = rows[kept[0]].y;

  // Rows falling into one slot merge into the upper one's text.
  for (size_t i : kept) {
    const auto m = slotOf((rows[i].y - y0) / h_);
    if (!m) return;
    if (!slots_.empty() && slots_.back().m == *m) {
      slots_.back().row.t += " " + rows[i].t;
    } else {
      slots_.push_back({*m, rows[i], {}, {}});
    }
  }
  for (Slot& s : slots_) {
    nulText_ |= s.row.t.find('\0') != std::string::npos;
    s.key = s.row.t;
    s.key.push_back('\0');
    s.key += s.row.s ? std::to_string(*s.row.s) : std::string("undefined");
    s.key.push_back('\0');
  }
  last_ = slots_.back().m;
  const auto sel = slotOf((selY - y0) / h_);
  if (!sel) return;
  selSlot_ = *sel;
  rowSlot_.reserve(rows.size());
  for (const Row& r : rows)
    rowSlot_.push_back(trimmed(r.t).empty() ? std::nullopt : slotOf((r.y - y0) / h_));
  ok_ = true;
}

const RowKeys& AlignScreen::keysOf(Slot& s) {
  if (!s.keys) s.keys = rowKeys(s.row);
  return *s.keys;
}

// The mean similarity of offset k (slots off the list count 0); false when too few slots are
// on the list for the offset to count.
bool AlignScreen::score(const std::vector<uint32_t>& view, int64_t k, double& mean) {
  const int64_t size = int64_t(view.size());
  // The slots with 0 <= k + m < size, found by their sorted slot numbers.
  const auto first = std::lower_bound(slots_.begin(), slots_.end(), -k,
                                      [](const Slot& s, int64_t v) { return s.m < v; });
  double sum = 0;
  size_t cnt = 0;
  for (auto it = first; it != slots_.end() && it->m < size - k; ++it) {
    const uint32_t e = view[size_t(k + it->m)];
    const uint64_t pair = (uint64_t(it - slots_.begin()) << 32) | e;
    auto known = seen_.find(pair);
    if (known == seen_.end()) {
      key_.assign(it->key).append(index_.crate(e).id);
      auto hit = cache_.find(key_);
      if (hit == cache_.end())
        hit = cache_.emplace(key_, similarity(keysOf(*it), index_.keys(e))).first;
      known = seen_.emplace(pair, hit->second).first;
    }
    sum += known->second;
    ++cnt;
  }
  mean = sum / double(slots_.size());
  return cnt >= std::min<size_t>(3, slots_.size());
}

// Every offset lo … hi - 1 scored in order; on equal means the earlier offset stays best.
AlignScreen::Best AlignScreen::exhaustive(const std::vector<uint32_t>& view, int64_t lo,
                                          int64_t hi) {
  // Only offsets that put at least one slot on the list can be valid: the union of
  // [-m, size - 1 - m] over the slots, in ascending order.
  const int64_t size = int64_t(view.size());
  std::vector<std::pair<int64_t, int64_t>> spans;  // inclusive
  for (auto it = slots_.rbegin(); it != slots_.rend(); ++it) {
    const int64_t from = -it->m, to = size - 1 - it->m;
    if (!spans.empty() && from <= spans.back().second + 1)
      spans.back().second = std::max(spans.back().second, to);
    else
      spans.push_back({from, to});
  }
  Best b;
  for (const auto& [from, to] : spans) {
    for (int64_t k = std::max(from, lo); k <= to && k < hi; ++k) {
      double mean;
      if (!score(view, k, mean)) continue;
      if (!b.found) {
        b = {true, k, mean, -1};
      } else if (mean > b.mean) {
        b.second = std::max(b.second, b.mean);
        b.k = k;
        b.mean = mean;
      } else {
        b.second = std::max(b.second, mean);
      }
    }
  }
  return b;
}

void AlignScreen::bound() {
  bounds_ = true;
  // Values already in the cache stand for their pairs, whatever the names say.
  std::unordered_map<std::string_view, std::vector<size_t>> slotsByKey;
  for (size_t j = 0; j < slots_.size(); ++j) slotsByKey[slots_[j].key].push_back(j);
  std::vector<std::vector<std::pair<uint32_t, double>>> known(slots_.size());
  for (const auto& [key, v] : cache_) {
    const size_t text = key.find('\0');
    const size_t icon = text == std::string::npos ? text : key.find('\0', text + 1);
    if (icon == std::string::npos) continue;
    const auto it = slotsByKey.find(std::string_view(key).substr(0, icon + 1));
    if (it == slotsByKey.end()) continue;
    index_.withId(std::string_view(key).substr(icon + 1), [&](uint32_t e) {
      for (size_t j : it->second) known[j].push_back({e, v});
    });
  }
  highs_.assign(slots_.size(), {});
  std::unordered_map<std::string_view, size_t> done;  // slots of one key share their bounds
  for (size_t j = 0; j < slots_.size(); ++j) {
    if (auto [it, fresh] = done.try_emplace(slots_[j].key, j); !fresh) {
      highs_[j] = highs_[it->second];
      continue;
    }
    std::vector<double> ub = simBounds(keysOf(slots_[j]), index_);
    for (const auto& [e, v] : known[j]) ub[e] = v;
    for (uint32_t e = 0; e < ub.size(); ++e)
      if (ub[e] > LOW) highs_[j].push_back({e, ub[e]});
    std::stable_sort(highs_[j].begin(), highs_[j].end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
  }
}

// The whole-list search, or none when it cannot be done by bounds (then only the exhaustive one
// is faithful). Offsets are scored exactly in the order of their bounds, best first, until no
// offset left can be best, nor come within the margin of the best, nor reach the floor.
std::optional<AlignScreen::Best> AlignScreen::bounded(const std::vector<uint32_t>& view,
                                                      double floor) {
  if (index_.idClash() || nulText_) return std::nullopt;
  std::vector<int64_t> pos(index_.size(), -1);
  for (size_t v = 0; v < view.size(); ++v) {
    if (pos[view[v]] >= 0) return std::nullopt;  // an entry listed twice
    pos[view[v]] = int64_t(v);
  }
  if (!bounds_) bound();
  const int64_t size = int64_t(view.size());
  const double n = double(slots_.size());
  const double low = std::max(LOW, floor - 0.1);
  struct Cand {
    int64_t k;
    double ub;
  };
  std::vector<Cand> cands;
  const size_t need = std::min<size_t>(3, slots_.size());
  const auto on = [&](int64_t m) {
    return std::lower_bound(slots_.begin(), slots_.end(), m,
                            [](const Slot& s, int64_t v) { return s.m < v; });
  };
  // No offset bounded below this is ever scored: the least a mean can be and still matter.
  const double least = floor - 0.08 - SLACK;
  auto consider = [&](int64_t k, double extra) {
    const size_t cnt = size_t(on(size - k) - on(-k));
    const double ub = (low * double(cnt) + extra) / n;
    if (cnt >= need && ub >= least) cands.push_back({k, ub});
  };
  // Each pair bounded above `low` adds its excess to its offset, -last … size - 1: on an array
  // when the screen is compact, else (a stray row far off) sorted by offset.
  if (last_ < 4 * size + 1024) {
    std::vector<double> extra(size_t(size + last_), 0);
    std::vector<char> voted(extra.size(), 0);
    for (size_t j = 0; j < slots_.size(); ++j)
      for (const auto& [e, v] : highs_[j]) {
        if (v <= low) break;
        if (pos[e] < 0) continue;
        const size_t at = size_t(pos[e] - slots_[j].m + last_);
        extra[at] += v - low;
        voted[at] = 1;
      }
    for (size_t at = 0; at < extra.size(); ++at)
      if (voted[at]) consider(int64_t(at) - last_, extra[at]);
  } else {
    std::vector<std::pair<int64_t, double>> votes;
    for (size_t j = 0; j < slots_.size(); ++j)
      for (const auto& [e, v] : highs_[j]) {
        if (v <= low) break;
        if (pos[e] >= 0) votes.push_back({pos[e] - slots_[j].m, v - low});
      }
    std::sort(votes.begin(), votes.end());
    for (size_t i = 0; i < votes.size();) {
      const int64_t k = votes[i].first;
      double extra = 0;
      for (; i < votes.size() && votes[i].first == k; ++i) extra += votes[i].second;
      consider(k, extra);
    }
  }
  // Taken best bound first (the earlier offset first among equal bounds).
  const auto later = [](const Cand& a, const Cand& b) {
    return a.ub != b.ub ? a.ub < b.ub : a.k > b.k;
  };
  std::make_heap(cands.begin(), cands.end(), later);
  Best b;
  for (auto end = cands.end(); end != cands.begin(); --end) {
    std::pop_heap(cands.begin(), end, later);
    const Cand& c = end[-1];
    const double matters = b.found && b.mean >= floor ? b.mean - 0.08 : floor;
    if (c.ub < matters - SLACK) break;
    // Two placements already come within the margin: none left can pull clear of them.
    if (b.found && b.mean - b.second < 0.08 - SLACK && c.ub < b.mean + 0.08 - SLACK) break;
    double mean;
    score(view, c.k, mean);
    if (!b.found) {
      b = {true, c.k, mean, -1};
    } else if (mean > b.mean || (mean == b.mean && c.k < b.k)) {
      b.second = std::max(b.second, b.mean);
      b.k = c.k;
      b.mean = mean;
    } else {
      b.second = std::max(b.second, mean);
    }
  }
  return b;
}

std::optional<Align> AlignScreen::place(const std::vector<uint32_t>& view,
                                        std::optional<int64_t> near, double floor) {
  if (!ok_ || view.empty()) return std::nullopt;
  const int64_t size = int64_t(view.size());
  Best best;
  if (near) {
    const int64_t lo = std::max(*near < INT64_MIN + 25 ? INT64_MIN : *near - 25, -last_);
    const int64_t hi = std::min(*near > INT64_MAX - 25 ? INT64_MAX : *near + 25, size);
    if (lo < hi) best = exhaustive(view, lo, hi);
    if (!(best.found && best.mean >= 0.75 && best.mean - best.second >= 0.08)) best = Best{};
  }
  if (!best.found) {
    auto b = bounded(view, std::max(0.55, floor));
    best = b ? *b : exhaustive(view, -last_, size);
  }
  if (!best.found || best.mean < 0.55 || best.mean - best.second < 0.08 || best.mean < floor)
    return std::nullopt;

  Align a;
  a.k = best.k;
  a.score = best.mean;
  a.h = h_;
  const auto sel = plus(selSlot_, best.k);
  if (!sel) return std::nullopt;
  a.sel = *sel;
  for (const Slot& s : slots_) {
    const auto v = plus(s.m, best.k);
    if (!v) return std::nullopt;
    a.slots.push_back(*v);
  }
  a.at.reserve(rowSlot_.size());
  for (const auto& m : rowSlot_) {
    const auto v = m ? plus(*m, best.k) : std::nullopt;
    if (m && !v) return std::nullopt;
    a.at.push_back(m ? *v : -1);
  }
  return a;
}

}  // namespace marovek::Library
