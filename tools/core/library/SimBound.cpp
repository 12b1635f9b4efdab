#include "tools/core/library/SimBound.h"

#include <algorithm>
#include <numeric>

namespace marovek::Library {

size_t editDistance(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, size_t bLen) {
  const size_t n = std::min(bLen, b.size());
  std::vector<size_t> row(n + 1), cur(n + 1);
  std::iota(row.begin(), row.end(), size_t{0});
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= n; ++j)
      cur[j] = std::min({row[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1), row[j] + 1, cur[j - 1] + 1});
    std::swap(row, cur);
  }
  return row[n];
}

namespace {

// Calls f(entry, d) for every ordinary entry, d being the plain edit distance (on symbols)
// between the pattern and the entry name's first |pattern| + 1 characters.
template <class F>
void distances(const std::vector<uint32_t>& pat, const AlignIndex& index, F f) {
  const size_t m = pat.size();
  const auto& sorted = index.sorted();
  if (m > 64) {
    for (uint32_t e : sorted) f(e, editDistance(pat, index.sym(e), m + 1));
    return;
  }
  std::vector<uint64_t> peq(index.symbols().size(), 0);
  for (size_t i = 0; i < m; ++i)
    if (pat[i] != Symbols::UNSEEN) peq[pat[i]] |= uint64_t{1} << i;
  // The last row of the table after each prefix of the current name, kept as vertical deltas
  // in two bit vectors (pv, mv) and the distance itself.
  struct State {
    uint64_t pv, mv;
    size_t d;
  };
  std::vector<State> at(m + 2);
  at[0] = {m == 64 ? ~uint64_t{0} : (uint64_t{1} << m) - 1, 0, m};
  const uint64_t top = uint64_t{1} << (m - 1);
  const auto& shared = index.shared();
  size_t have = 0;  // states kept for the previous name
  for (size_t i = 0; i < sorted.size(); ++i) {
    const auto& s = index.sym(sorted[i]);
    const size_t len = std::min(s.size(), m + 1);
    for (size_t j = std::min<size_t>(shared[i], have); j < len; ++j) {
      auto [pv, mv, d] = at[j];
      const uint64_t eq = peq[s[j]];
      const uint64_t xv = eq | mv;
      const uint64_t xh = (((eq & pv) + pv) ^ pv) | eq;
      uint64_t ph = mv | ~(xh | pv);
      uint64_t mh = pv & xh;
      if (ph & top)
        ++d;
      else if (mh & top)
        --d;
      ph = (ph << 1) | 1;  // the table's first row grows by one per column
      mh <<= 1;
      at[j + 1] = {mh | ~(xv | ph), ph & xv, d};
    }
    have = len;
    f(sorted[i], at[len].d);
  }
}

}  // namespace

std::vector<double> simBounds(const RowKeys& row, const AlignIndex& index) {
  std::vector<double> out(index.size(), 0);
  for (size_t e = 0; e < index.size(); ++e)
    if (auto v = specialSimilarity(row, index.keys(e))) out[e] = *v;
  if (row.sp >= 0) return out;  // ordinary entries score 0 against a special row
  for (size_t k = 0; k < row.cands.size(); ++k) {
    const Chars& c = row.cands[k];
    // A key that repeats an earlier one adds nothing to the maximum.
    if (std::any_of(row.cands.begin(), row.cands.begin() + long(k),
                    [&](const Chars& o) { return o.s == c.s; }))
      continue;
    const auto pat = index.symbols().find(c);
    const double den = double(std::max<size_t>(3, pat.size()));
    distances(pat, index, [&](uint32_t e, size_t d) {
      double b = 1 - double(d) / den;
      // A name the panel shows cut short scores 0.9 however short the key: one class away.
      if (d <= 1 && b < 0.9 && c.size() >= 3 && index.keys(e).name.startsWith(c)) b = 0.9;
      out[e] = std::max(out[e], b);
    });
  }
  for (uint32_t e : index.sorted())
    if (iconClash(row, index.keys(e))) out[e] *= 0.3;
  return out;
}

}  // namespace marovek::Library
