#include "tools/core/library/Align.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace marovek::Library {

namespace {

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

struct Slot {
  int64_t m;
  Row row;
  std::string key;  // cache key prefix: text, NUL, icon class, NUL
};

struct Best {
  bool found = false;
  int64_t k = 0;
  double mean = 0;
  double second = -1;
};

}  // namespace

double sim(const Row& row, const Crate& crate) {
  const int sp = specialRow(row.t);
  if (crate.special) {
    const auto it = std::find(SPECIAL_ROWS.begin(), SPECIAL_ROWS.end(), crate.name);
    if (it == SPECIAL_ROWS.end()) return 0;
    return sp == int(it - SPECIAL_ROWS.begin()) ? 1 : 0;
  }
  if (sp >= 0) return 0;
  const std::string t = trimmed(row.t);
  std::vector<Chars> cands;
  auto add = [&](std::string_view text) {
    Chars c = chars(canon(text));
    if (!c.s.empty()) cands.push_back(std::move(c));
  };
  add(t);
  add(cutIcon(t));  // trimmed, so the leading-space part of the pattern takes nothing
  if (!t.empty()) {
    const Chars tc = chars(t);
    add(std::string_view(tc.s).substr(tc.head(1).size()));
  }
  const Chars name = chars(canon(crate.name));
  double best = 0;
  for (const Chars& c : cands) {
    double score;
    if (c.s == name.s) {
      score = 1;
    } else if (c.size() >= 3 && name.startsWith(c)) {
      score = 0.9;
    } else {
      const std::string_view p = name.head(c.size() + 1);
      score = 1 - lev(c.s, p) / double(std::max<size_t>(3, c.size()));
      if (score < 0) score = 0;
    }
    best = std::max(best, score);
  }
  if ((row.s == 0 && crate.smart) || (row.s == 1 && !crate.smart)) return best * 0.3;
  return best;
}

std::optional<Align> alignRows(const std::vector<Row>& rows, double selY,
                               const std::vector<Crate>& list,
                               std::unordered_map<std::string, double>& cache,
                               std::optional<int64_t> near) {
  std::vector<size_t> kept;
  for (size_t i = 0; i < rows.size(); ++i)
    if (!trimmed(rows[i].t).empty()) kept.push_back(i);
  if (kept.size() < 3 || list.empty()) return std::nullopt;
  for (size_t i : kept)
    if (!std::isfinite(rows[i].y)) return std::nullopt;
  if (!std::isfinite(selY)) return std::nullopt;
  std::stable_sort(kept.begin(), kept.end(),
                   [&](size_t a, size_t b) { return rows[a].y < rows[b].y; });
  std::vector<double> gaps;
  for (size_t i = 1; i < kept.size(); ++i) {
    const double d = rows[kept[i]].y - rows[kept[i - 1]].y;
    if (d > 6) gaps.push_back(d);
  }
  if (gaps.empty()) return std::nullopt;
  std::sort(gaps.begin(), gaps.end());
  const double h = gaps[gaps.size() / 2];
  const double y0 = rows[kept[0]].y;

  // Rows falling into one slot merge into the upper one's text.
  std::vector<Slot> slots;
  for (size_t i : kept) {
    const auto m = slotOf((rows[i].y - y0) / h);
    if (!m) return std::nullopt;
    if (!slots.empty() && slots.back().m == *m) {
      slots.back().row.t += " " + rows[i].t;
    } else {
      slots.push_back({*m, rows[i], {}});
    }
  }
  for (Slot& s : slots) {
    s.key = s.row.t;
    s.key.push_back('\0');
    s.key += s.row.s ? std::to_string(*s.row.s) : std::string("undefined");
    s.key.push_back('\0');
  }
  const int64_t last = slots.back().m;
  const auto selSlot = slotOf((selY - y0) / h);
  if (!selSlot) return std::nullopt;
  const int64_t size = int64_t(list.size());
  const size_t need = std::min<size_t>(3, slots.size());

  // Only offsets that put at least one slot on the list can be valid: the union of
  // [-m, size - 1 - m] over the slots, in ascending order.
  std::vector<std::pair<int64_t, int64_t>> spans;  // inclusive
  for (auto it = slots.rbegin(); it != slots.rend(); ++it) {
    const int64_t lo = -it->m, hi = size - 1 - it->m;
    if (!spans.empty() && lo <= spans.back().second + 1)
      spans.back().second = std::max(spans.back().second, hi);
    else
      spans.push_back({lo, hi});
  }

  auto score = [&](int64_t k, double& mean) {
    // The slots with 0 <= k + m < size, found by their sorted slot numbers.
    const auto first = std::lower_bound(slots.begin(), slots.end(), -k,
                                        [](const Slot& s, int64_t v) { return s.m < v; });
    double sum = 0;
    size_t cnt = 0;
    for (auto it = first; it != slots.end() && it->m < size - k; ++it) {
      const Crate& c = list[size_t(k + it->m)];
      std::string key = it->key + c.id;
      auto hit = cache.find(key);
      if (hit == cache.end()) hit = cache.emplace(std::move(key), sim(it->row, c)).first;
      sum += hit->second;
      ++cnt;
    }
    mean = sum / double(slots.size());
    return cnt >= need;
  };
  auto search = [&](int64_t lo, int64_t hi) {  // offsets lo … hi - 1
    Best b;
    for (const auto& [from, to] : spans) {
      for (int64_t k = std::max(from, lo); k <= to && k < hi; ++k) {
        double mean;
        if (!score(k, mean)) continue;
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
  };

  Best best;
  if (near) {
    const int64_t lo = std::max(*near < INT64_MIN + 25 ? INT64_MIN : *near - 25, -last);
    const int64_t hi = std::min(*near > INT64_MAX - 25 ? INT64_MAX : *near + 25, size);
    if (lo < hi) best = search(lo, hi);
    if (!(best.found && best.mean >= 0.75 && best.mean - best.second >= 0.08)) best = Best{};
  }
  if (!best.found) best = search(-last, size);
  if (!best.found || best.mean < 0.55 || best.mean - best.second < 0.08) return std::nullopt;

  Align a;
  a.k = best.k;
  a.score = best.mean;
  a.h = h;
  const auto sel = plus(*selSlot, best.k);
  if (!sel) return std::nullopt;
  a.sel = *sel;
  for (const Slot& s : slots) {
    const auto v = plus(s.m, best.k);
    if (!v) return std::nullopt;
    a.slots.push_back(*v);
  }
  a.at.reserve(rows.size());
  for (const Row& r : rows) {
    if (trimmed(r.t).empty()) {
      a.at.push_back(-1);
      continue;
    }
    const auto m = slotOf((r.y - y0) / h);
    const auto v = m ? plus(*m, best.k) : std::nullopt;
    if (!v) return std::nullopt;
    a.at.push_back(*v);
  }
  return a;
}

}  // namespace marovek::Library
