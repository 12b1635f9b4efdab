// Fitting a window of recognised panel rows onto the panel list.
#include "tools/core/library/Align.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>

namespace marovek::Library {
namespace {

const char* NATO[] = {"Alpha", "Bravo",  "Charlie", "Delta",  "Echo",   "Foxtrot", "Golf",
                      "Hotel", "India",  "Juliett", "Kilo",   "Lima",   "Mike",    "November",
                      "Oscar", "Papa",   "Quebec",  "Romeo",  "Sierra", "Tango",   "Uniform",
                      "Victor", "Whiskey", "Xray",  "Yankee", "Zulu"};

std::vector<Crate> nato(size_t n) {
  std::vector<Crate> out;
  for (size_t i = 0; i < n; ++i) out.emplace_back("c" + std::to_string(i), NATO[i % 26]);
  return out;
}

std::vector<Row> window(std::initializer_list<const char*> texts, double y0, double pitch) {
  std::vector<Row> out;
  double y = y0;
  for (const char* t : texts) {
    out.push_back({t, 10, y, std::nullopt});
    y += pitch;
  }
  return out;
}

TEST(Align, PlacesAWindowAndItsHighlight) {
  std::unordered_map<std::string, double> cache;
  const auto a = alignRows(window({"Charlie", "Delta", "Echo", "Foxtrot"}, 100, 20), 140,
                           nato(8), cache, std::nullopt);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->k, 2);
  EXPECT_EQ(a->sel, 4);
  EXPECT_DOUBLE_EQ(a->score, 1);
  EXPECT_EQ(a->slots, (std::vector<int64_t>{2, 3, 4, 5}));
  EXPECT_EQ(a->at, (std::vector<int64_t>{2, 3, 4, 5}));
  EXPECT_DOUBLE_EQ(a->h, 20);
  EXPECT_FALSE(cache.empty());
  // The cache key: text, NUL, icon class or "undefined", NUL, crate id.
  EXPECT_EQ(cache.count(std::string("Charlie\0undefined\0c2", 20)), 1u);
}

TEST(Align, OneStrayRowFarBelowDoesNotStallTheSearch) {
  auto rows = window({"Charlie", "Delta", "Echo", "Foxtrot"}, 100, 20);
  rows.push_back({"Zulu", 10, 1e12, std::nullopt});
  std::unordered_map<std::string, double> cache;
  const auto a = alignRows(rows, 120, nato(8), cache, std::nullopt);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->k, 2);
  EXPECT_DOUBLE_EQ(a->score, 0.8);
  EXPECT_EQ(a->at.back(), 49999999997);
  EXPECT_EQ(a->sel, 3);
}

TEST(Align, PitchAndMerging) {
  std::unordered_map<std::string, double> cache;
  // Gaps 20, 20, 22, 22: the upper median 22.
  std::vector<Row> rows = {{"Alpha", 0, 0, {}},  {"Bravo", 0, 20, {}}, {"Charlie", 0, 40, {}},
                           {"Delta", 0, 62, {}}, {"Echo", 0, 84, {}}};
  auto a = alignRows(rows, 0, nato(8), cache, std::nullopt);
  ASSERT_TRUE(a);
  EXPECT_DOUBLE_EQ(a->h, 22);
  // Gaps of exactly 6 carry no pitch.
  EXPECT_FALSE(alignRows({{"Alpha", 0, 0, {}}, {"Bravo", 0, 6, {}}, {"Charlie", 0, 12, {}},
                          {"Delta", 0, 18, {}}},
                         0, nato(8), cache, std::nullopt));
  // Two rows in one slot join, upper first, and share their index; blank rows get -1.
  rows = {{"Golf", 0, 0, {}},  {"Hot", 0, 20, {}}, {"   ", 0, 30, {}},
          {"el", 0, 23, {}},   {"India", 0, 40, {}}, {"Juliett", 0, 60, {}}};
  a = alignRows(rows, 40, nato(12), cache, std::nullopt);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->k, 6);
  EXPECT_EQ(a->at, (std::vector<int64_t>{6, 7, -1, 7, 8, 9}));
  EXPECT_EQ(a->slots, (std::vector<int64_t>{6, 7, 8, 9}));
  EXPECT_EQ(cache.count(std::string("Hot el\0undefined\0c7", 19)), 1u);
}

TEST(Align, Refusals) {
  std::unordered_map<std::string, double> cache;
  const auto list = nato(8);
  const double inf = INFINITY, nan = NAN;
  struct Case {
    std::vector<Row> rows;
    double selY;
    std::vector<Crate> list;
  } cases[] = {
      {window({"Alpha", "Bravo"}, 0, 20), 0, list},                  // fewer than 3 rows
      {window({"Alpha", "Bravo", "Charlie"}, 0, 20), 0, {}},          // no list
      {window({"Alpha", "Bravo", "Charlie"}, 0, 20), nan, list},      // no highlight position
      {window({"Alpha", "Bravo", "Charlie"}, 0, 20), inf, list},
      {{{"Alpha", 0, 0, {}}, {"Bravo", 0, 20, {}}, {"Charlie", 0, nan, {}}}, 0, list},
      {{{"Alpha", 0, 0, {}}, {"Bravo", 0, 20, {}}, {"Charlie", 0, inf, {}}}, 0, list},
      {{{"Alpha", 0, 0, {}}, {"Bravo", 0, 20, {}}, {"Charlie", 0, 40, {}}, {"Delta", 0, 1e300, {}}},
       0, list},  // a slot number beyond 64 bits
      {window({"Alpha", "Bravo", "Charlie"}, 0, 20), -1e300, list},  // slot beyond 64 bits
      {window({"Xx", "Yy", "Zz"}, 0, 20), 0, list},                  // nothing alike
      // The same names twice: two offsets with the same mean.
      {window({"Alpha", "Bravo", "Charlie"}, 0, 20), 0,
       {{"a", "Alpha"}, {"b", "Bravo"}, {"c", "Charlie"}, {"d", "Alpha"}, {"e", "Bravo"},
        {"f", "Charlie"}}},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_FALSE(alignRows(cases[i].rows, cases[i].selY, cases[i].list, cache, 0)) << i;
}

TEST(Align, SpecialRowsAndIcons) {
  const Crate all("@0", "All", false, true), itunes("@1", "iTunes", false, true);
  EXPECT_DOUBLE_EQ(sim({"A1l", 0, 0, {}}, all), 1);
  EXPECT_DOUBLE_EQ(sim({"A1l", 0, 0, {}}, itunes), 0);
  EXPECT_DOUBLE_EQ(sim({"All", 0, 0, {}}, Crate("x", "All")), 0);  // an ordinary crate
  EXPECT_DOUBLE_EQ(sim({"Nope", 0, 0, {}}, Crate("@9", "Recorded", false, true)), 0);
  EXPECT_DOUBLE_EQ(sim({"House", 0, 0, 1}, Crate("h", "House")), 0.3);
  EXPECT_DOUBLE_EQ(sim({"House", 0, 0, 0}, Crate("h", "House", true, false)), 0.3);
  EXPECT_DOUBLE_EQ(sim({"House", 0, 0, -1}, Crate("h", "House")), 1);
  EXPECT_DOUBLE_EQ(sim({"▸ House", 0, 0, {}}, Crate("h", "House")), 1);
  EXPECT_DOUBLE_EQ(sim({"lHouse", 0, 0, {}}, Crate("h", "House")), 1);       // first char off
  EXPECT_DOUBLE_EQ(sim({"Summer Wa", 0, 0, {}}, Crate("s", "Summer Warmup")), 0.9);
}

// Similarities set through the cache, so a test chooses every mean.
void put(std::unordered_map<std::string, double>& cache, const std::string& text,
         const std::string& id, double v) {
  cache[text + std::string(1, '\0') + "undefined" + std::string(1, '\0') + id] = v;
}

TEST(Align, WindowSearchBeforeTheFullOne) {
  // Row m on entry j scores g(j - m), so offset k has the mean g(k).
  std::vector<Crate> list;
  for (int i = 0; i < 100; ++i) list.emplace_back("i" + std::to_string(i), "n");
  const auto rows = window({"r0", "r1", "r2"}, 0, 20);
  struct Case {
    std::map<int, double> g;
    std::optional<int64_t> near;
    std::optional<int64_t> k;
  } cases[] = {
      {{{0, 0.80}, {1, 0.70}, {60, 1}}, 0, 0},             // confident window kept
      {{{0, 0.74}, {1, 0.70}, {60, 1}}, 0, 60},            // below 0.75: full search decides
      {{{0, 0.80}, {1, 0.78}, {60, 1}}, 0, 60},            // margin too small in the window
      {{{0, 0.80}, {1, 0.70}, {60, 1}}, std::nullopt, 60},
      {{{0, 0.90}, {60, 0.90}}, 0, 0},                     // a tie outside the window
      {{{0, 0.90}, {60, 0.90}}, std::nullopt, std::nullopt},  // a tie in the full search
      {{{0, 0.60}, {60, 0.55}}, std::nullopt, std::nullopt},  // margin below 0.08
      {{{0, 0.56}}, std::nullopt, 0},                         // above the 0.55 floor
      {{{0, 0.54}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::unordered_map<std::string, double> cache;
    for (int m = 0; m < 3; ++m)
      for (int j = 0; j < 100; ++j) {
        const auto it = c.g.find(j - m);
        put(cache, "r" + std::to_string(m), "i" + std::to_string(j),
            it == c.g.end() ? 0 : it->second);
      }
    const auto a = alignRows(rows, 0, list, cache, c.near);
    EXPECT_EQ(a ? std::optional<int64_t>(a->k) : std::nullopt, c.k);
  }
}

// The alignment written plainly: every offset of the full range, no shortcuts.
std::optional<Align> plain(const std::vector<Row>& rows, double selY, const std::vector<Crate>& list,
                           std::optional<int64_t> near) {
  std::vector<size_t> kept;
  for (size_t i = 0; i < rows.size(); ++i)
    if (!trimmed(rows[i].t).empty()) kept.push_back(i);
  if (kept.size() < 3 || list.empty()) return std::nullopt;
  std::stable_sort(kept.begin(), kept.end(),
                   [&](size_t a, size_t b) { return rows[a].y < rows[b].y; });
  std::vector<double> gaps;
  for (size_t i = 1; i < kept.size(); ++i)
    if (rows[kept[i]].y - rows[kept[i - 1]].y > 6) gaps.push_back(rows[kept[i]].y - rows[kept[i - 1]].y);
  if (gaps.empty()) return std::nullopt;
  std::sort(gaps.begin(), gaps.end());
  const double h = gaps[gaps.size() / 2], y0 = rows[kept[0]].y;
  auto slot = [&](double y) { return int64_t(std::floor((y - y0) / h + 0.5)); };
  std::map<int64_t, Row> slots;
  for (size_t i : kept) {
    auto [it, fresh] = slots.emplace(slot(rows[i].y), rows[i]);
    if (!fresh) it->second.t += " " + rows[i].t;
  }
  const int64_t last = slots.rbegin()->first, size = int64_t(list.size());
  struct B {
    bool found = false;
    int64_t k = 0;
    double mean = 0, second = -1;
  };
  std::map<std::pair<int64_t, size_t>, double> memo;  // (slot, entry) → sim
  auto search = [&](int64_t lo, int64_t hi) {
    B b;
    for (int64_t k = lo; k < hi; ++k) {
      double sum = 0;
      size_t cnt = 0;
      for (const auto& [m, row] : slots)
        if (k + m >= 0 && k + m < size) {
          const auto key = std::make_pair(m, size_t(k + m));
          auto it = memo.find(key);
          if (it == memo.end()) it = memo.emplace(key, sim(row, list[key.second])).first;
          sum += it->second;
          ++cnt;
        }
      if (cnt < std::min<size_t>(3, slots.size())) continue;
      const double mean = sum / double(slots.size());
      if (!b.found) b = {true, k, mean, -1};
      else if (mean > b.mean) b.second = std::max(b.second, b.mean), b.k = k, b.mean = mean;
      else b.second = std::max(b.second, mean);
    }
    return b;
  };
  B b;
  if (near) {
    const int64_t lo = std::max(*near - 25, -last), hi = std::min(*near + 25, size);
    if (lo < hi) b = search(lo, hi);
    if (!(b.found && b.mean >= 0.75 && b.mean - b.second >= 0.08)) b = B{};
  }
  if (!b.found) b = search(-last, size);
  if (!b.found || b.mean < 0.55 || b.mean - b.second < 0.08) return std::nullopt;
  Align a;
  a.k = b.k;
  a.sel = slot(selY) + b.k;
  a.score = b.mean;
  a.h = h;
  for (const auto& [m, row] : slots) a.slots.push_back(m + b.k);
  for (const Row& r : rows) a.at.push_back(trimmed(r.t).empty() ? -1 : slot(r.y) + b.k);
  return a;
}

TEST(Align, AgreesWithThePlainSearch) {
  std::mt19937 rng(24);
  const char* noise[] = {"", "  ", "A1pha", "Brav0", "Char1ie", "▸ Delta", "lEcho", "All",
                         "iTunes", "Xyzzy", "Hotel India"};
  size_t placed = 0;
  for (int round = 0; round < 160; ++round) {
    std::vector<Crate> list = nato(1 + rng() % 24);
    if (rng() % 4 == 0) list.insert(list.begin(), Crate("@0", "All", false, true));
    if (rng() % 3 == 0) list[rng() % list.size()].smart = true;
    const int64_t top = int64_t(rng() % (list.size() + 6)) - 3;
    std::vector<Row> rows;
    const size_t n = rng() % 12;
    for (size_t i = 0; i < n; ++i) {
      Row r;
      const int64_t idx = top + int64_t(i);
      r.t = rng() % 5 == 0 || idx < 0 || idx >= int64_t(list.size())
                ? noise[rng() % std::size(noise)]
                : list[size_t(idx)].name;
      r.y = 50 + double(i) * 20 + double(rng() % 5) - 2;
      if (rng() % 15 == 0) r.y = double(rng() % 3000);
      if (rng() % 3 == 0) r.s = int(rng() % 3) - 1;
      rows.push_back(r);
    }
    std::shuffle(rows.begin(), rows.end(), rng);
    const double selY = 50 + double(rng() % 200);
    std::optional<int64_t> near;
    if (rng() % 2) near = int64_t(rng() % 60) - 10;
    std::unordered_map<std::string, double> cache;
    const auto want = plain(rows, selY, list, near);
    for (int twice = 0; twice < 2; ++twice) {  // cold, then warm cache
      const auto got = alignRows(rows, selY, list, cache, near);
      ASSERT_EQ(bool(got), bool(want)) << "round " << round;
      if (!got) continue;
      EXPECT_EQ(got->k, want->k);
      EXPECT_EQ(got->sel, want->sel);
      EXPECT_DOUBLE_EQ(got->score, want->score);
      EXPECT_EQ(got->slots, want->slots);
      EXPECT_EQ(got->at, want->at);
      EXPECT_DOUBLE_EQ(got->h, want->h);
    }
    placed += want ? 1 : 0;
  }
  EXPECT_GT(placed, 20u);  // the inputs exercise acceptance, not only refusal
}

}  // namespace
}  // namespace marovek::Library
