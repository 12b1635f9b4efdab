#include "tools/core/library/Similarity.h"

#include <algorithm>

namespace marovek::Library {

RowKeys rowKeys(const Row& row) {
  RowKeys k;
  k.sp = specialRow(row.t);
  k.s = row.s;
  if (k.sp >= 0) return k;  // compared with nothing but special entries
  const std::string t = trimmed(row.t);
  auto add = [&](std::string_view text) {
    Chars c = chars(canon(text));
    if (!c.s.empty()) k.cands.push_back(std::move(c));
  };
  add(t);
  add(cutIcon(t));  // trimmed, so the leading-space part of the pattern takes nothing
  if (!t.empty()) {
    const Chars tc = chars(t);
    add(std::string_view(tc.s).substr(tc.head(1).size()));
  }
  return k;
}

NameKeys nameKeys(const Crate& crate) {
  NameKeys k;
  k.smart = crate.smart;
  if (crate.special) {
    const auto it = std::find(SPECIAL_ROWS.begin(), SPECIAL_ROWS.end(), crate.name);
    k.special = it == SPECIAL_ROWS.end() ? -1 : int(it - SPECIAL_ROWS.begin());
    return k;
  }
  k.name = chars(canon(crate.name));
  return k;
}

namespace {

// How well a candidate key names an entry whose canonical name is `name`, before the icon check.
double keyScore(const Chars& c, const Chars& name) {
  if (c.s == name.s) return 1;
  if (c.size() >= 3 && name.startsWith(c)) return 0.9;  // a name the panel shows cut short
  const double score =
      1 - lev(c.s, name.head(c.size() + 1)) / double(std::max<size_t>(3, c.size()));
  return score < 0 ? 0 : score;
}

}  // namespace

std::optional<double> specialSimilarity(const RowKeys& row, const NameKeys& name) {
  if (name.special != -2) return name.special >= 0 && row.sp == name.special ? 1 : 0;
  if (row.sp >= 0) return 0;
  return std::nullopt;
}

bool iconClash(const RowKeys& row, const NameKeys& name) {
  return (row.s == 0 && name.smart) || (row.s == 1 && !name.smart);
}

double similarity(const RowKeys& row, const NameKeys& name) {
  if (auto v = specialSimilarity(row, name)) return *v;
  double best = 0;
  for (const Chars& c : row.cands) best = std::max(best, keyScore(c, name.name));
  return iconClash(row, name) ? best * 0.3 : best;
}

}  // namespace marovek::Library
