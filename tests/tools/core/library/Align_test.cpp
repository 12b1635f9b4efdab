// Fitting a window of recognised panel rows onto the panel list.
#include "tools/core/library/Align.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>

#include "tools/core/library/AlignScreen.h"
#include "tools/core/library/SimBound.h"

namespace marovek::Library {
namespace {

// The tests check that alignRows finds the offset k that lays the rows read off a screen onto
// consecutive list entries, and that it refuses when the best offset is weak or has a close rival.
// Some cases are worked by hand, with similarities computed by sim or planted in the cache that
// alignRows reads first. Others are random and compared with plain, a slow search that scores
// every offset. The generators have fixed seeds. The later tests turn to AlignIndex, AlignScreen
// and simBounds, whose shortcuts must not change the answer.
const char* NATO[] = {"Alpha", "Bravo",  "Charlie", "Delta",  "Echo",   "Foxtrot", "Golf",
                      "Hotel", "India",  "Juliett", "Kilo",   "Lima",   "Mike",    "November",
                      "Oscar", "Papa",   "Quebec",  "Romeo",  "Sierra", "Tango",   "Uniform",
                      "Victor", "Whiskey", "Xray",  "Yankee", "Zulu"};

// Names repeat after 26 entries, which would give two offsets the same score; the callers here
// stay at 24 or fewer.
std::vector<Crate> nato(size_t n) {
  std::vector<Crate> out;
  for (size_t i = 0; i < n; ++i) out.emplace_back("c" + std::to_string(i), NATO[i % 26]);
  return out;
}

// Rows get no icon class, which is why their cache keys say "undefined".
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
  // The first row is slot 0 and the pitch is 20, so the highlight at 140 is slot (140 - 100) / 20
  // = 2, and with k = 2 it is entry 4.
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
  // The gaps are 20, 20, 20 and about 1e12, so the median pitch stays 20. The stray row lands in
  // slot 49999999995, which stretches the range of offsets to some 5e10, too many to visit one by
  // one.
  rows.push_back({"Zulu", 10, 1e12, std::nullopt});
  std::unordered_map<std::string, double> cache;
  const auto a = alignRows(rows, 120, nato(8), cache, std::nullopt);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->k, 2);
  // Four rows match fully and the stray one counts as 0: 4 / 5.
  EXPECT_DOUBLE_EQ(a->score, 0.8);
  EXPECT_EQ(a->at.back(), 49999999997);
  EXPECT_EQ(a->sel, 3);
}

TEST(Align, PitchAndMerging) {
  std::unordered_map<std::string, double> cache;
  // Gaps 20, 20, 22, 22: the upper median 22.
  std::vector<Row> rows = {{"Alpha", 0, 0, {}},  {"Bravo", 0, 20, {}}, {"Charlie", 0, 40, {}},
                           {"Delta", 0, 62, {}}, {"Echo", 0, 84, {}}};
  // One cache serves lists of different length here because nato gives the same id the same name
  // in each.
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
  // Sorted by y, the gaps are 20, 3, 17 and 20. The 3 is dropped and the median of the rest is 20,
  // so the rows at 20 and 23 both round to slot 1.
  a = alignRows(rows, 40, nato(12), cache, std::nullopt);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->k, 6);
  // Indices follow the order of the input, not the order on screen.
  EXPECT_EQ(a->at, (std::vector<int64_t>{6, 7, -1, 7, 8, 9}));
  EXPECT_EQ(a->slots, (std::vector<int64_t>{6, 7, 8, 9}));
  // The length is given because the string would otherwise end at its first NUL: 6 + 1 + 9 + 1 + 2
  // = 19.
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
  // With a hint of 0 the window around it is tried first, so a case has to fail there and in the
  // full search.
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_FALSE(alignRows(cases[i].rows, cases[i].selY, cases[i].list, cache, 0)) << i;
}

TEST(Align, SpecialRowsAndIcons) {
  const Crate all("@0", "All", false, true), itunes("@1", "iTunes", false, true);
  // Against a special row the score is all or nothing: the misread 1 still gives 1, another name
  // gives 0.
  EXPECT_DOUBLE_EQ(sim({"A1l", 0, 0, {}}, all), 1);
  EXPECT_DOUBLE_EQ(sim({"A1l", 0, 0, {}}, itunes), 0);
  EXPECT_DOUBLE_EQ(sim({"All", 0, 0, {}}, Crate("x", "All")), 0);  // an ordinary crate
  EXPECT_DOUBLE_EQ(sim({"Nope", 0, 0, {}}, Crate("@9", "Recorded", false, true)), 0);
  // The last field of the row is its icon class: 1 for smart, 0 for ordinary, -1 for unknown. A
  // class that contradicts the crate cuts a perfect match to 0.3; an unknown one costs nothing.
  EXPECT_DOUBLE_EQ(sim({"House", 0, 0, 1}, Crate("h", "House")), 0.3);
  EXPECT_DOUBLE_EQ(sim({"House", 0, 0, 0}, Crate("h", "House", true, false)), 0.3);
  EXPECT_DOUBLE_EQ(sim({"House", 0, 0, -1}, Crate("h", "House")), 1);
  EXPECT_DOUBLE_EQ(sim({"▸ House", 0, 0, {}}, Crate("h", "House")), 1);
  EXPECT_DOUBLE_EQ(sim({"lHouse", 0, 0, {}}, Crate("h", "House")), 1);       // first char off
  // A name cut short on screen still scores high, but below a full match.
  EXPECT_DOUBLE_EQ(sim({"Summer Wa", 0, 0, {}}, Crate("s", "Summer Warmup")), 0.9);
}

// Similarities set through the cache, so a test chooses every mean.
void put(std::unordered_map<std::string, double>& cache, const std::string& text,
         const std::string& id, double v) {
  // The NULs are added as one-character strings because a literal holding them would be cut at the
  // first.
  cache[text + std::string(1, '\0') + "undefined" + std::string(1, '\0') + id] = v;
}

TEST(Align, WindowSearchBeforeTheFullOne) {
  // Row m on entry j scores g(j - m), so offset k has the mean g(k).
  std::vector<Crate> list;
  // The names do not matter: the cache is filled for each of the 300 pairs, so the planted values
  // decide.
  for (int i = 0; i < 100; ++i) list.emplace_back("i" + std::to_string(i), "n");
  const auto rows = window({"r0", "r1", "r2"}, 0, 20);
  struct Case {
    // Offsets left out of the map have the mean 0.
    std::map<int, double> g;
    // The window runs from near - 25 up to, but not including, near + 25. Around 0 it cannot see
    // offset 60.
    std::optional<int64_t> near;
    // Empty where the alignment must be refused.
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
  // Stable, so rows at the same height keep their input order, which decides how their texts join.
  std::stable_sort(kept.begin(), kept.end(),
                   [&](size_t a, size_t b) { return rows[a].y < rows[b].y; });
  std::vector<double> gaps;
  for (size_t i = 1; i < kept.size(); ++i)
    if (rows[kept[i]].y - rows[kept[i - 1]].y > 6) gaps.push_back(rows[kept[i]].y - rows[kept[i - 1]].y);
  if (gaps.empty()) return std::nullopt;
  std::sort(gaps.begin(), gaps.end());
  // The upper median for an even count. A gap of 6 or less was left out above, as two pieces of
  // one line would drag the pitch down.
  const double h = gaps[gaps.size() / 2], y0 = rows[kept[0]].y;
  // Rounds to the nearest slot, halves upward: with y0 = 0 and h = 20, y = 23 gives floor(1.65) =
  // 1.
  auto slot = [&](double y) { return int64_t(std::floor((y - y0) / h + 0.5)); };
  std::map<int64_t, Row> slots;
  for (size_t i : kept) {
    // The first row in a slot keeps its height and icon class; later ones only add their text.
    auto [it, fresh] = slots.emplace(slot(rows[i].y), rows[i]);
    if (!fresh) it->second.t += " " + rows[i].t;
  }
  // The map is ordered and starts at slot 0, so its last key is the height of the window in slots.
  const int64_t last = slots.rbegin()->first, size = int64_t(list.size());
  struct B {
    bool found = false;
    int64_t k = 0;
    // A second of -1 means no other offset has been scored, so a lone candidate passes the margin
    // check.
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
      // At least three slots must lie on the list, or all of them when merging left fewer than
      // three.
      if (cnt < std::min<size_t>(3, slots.size())) continue;
      // Divided by the number of slots, not by cnt, so rows hanging off the list pull the mean
      // down.
      const double mean = sum / double(slots.size());
      // The comparison that follows is strict: in a tie the earlier offset stays best and the
      // equal mean becomes second, which makes the margin 0.
      if (!b.found) b = {true, k, mean, -1};
      else if (mean > b.mean) b.second = std::max(b.second, b.mean), b.k = k, b.mean = mean;
      else b.second = std::max(b.second, mean);
    }
    return b;
  };
  B b;
  if (near) {
    // Clipped to the offsets that put some slot on the list. A hint far off leaves an empty range,
    // and the full search takes over.
    const int64_t lo = std::max(*near - 25, -last), hi = std::min(*near + 25, size);
    if (lo < hi) b = search(lo, hi);
    // A doubtful window result is dropped whole, so that the full search starts afresh. A
    // confident one stands even if an equal offset lies outside the window.
    if (!(b.found && b.mean >= 0.75 && b.mean - b.second >= 0.08)) b = B{};
  }
  if (!b.found) b = search(-last, size);
  if (!b.found || b.mean < 0.55 || b.mean - b.second < 0.08) return std::nullopt;
  Align a;
  a.k = b.k;
  // Not clipped: a highlight outside the list gives an index below 0 or past the end.
  a.sel = slot(selY) + b.k;
  a.score = b.mean;
  a.h = h;
  for (const auto& [m, row] : slots) a.slots.push_back(m + b.k);
  // Goes over the rows as given, blank ones included, so at has one entry for each input row.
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
    // The extra entry moves the others down by one, so ids no longer equal positions.
    if (rng() % 4 == 0) list.insert(list.begin(), Crate("@0", "All", false, true));
    if (rng() % 3 == 0) list[rng() % list.size()].smart = true;
    // From -3 to size + 2, so the window may hang over either end of the list.
    const int64_t top = int64_t(rng() % (list.size() + 6)) - 3;
    std::vector<Row> rows;
    // Up to 11 rows; below three the answer must be a refusal.
    const size_t n = rng() % 12;
    for (size_t i = 0; i < n; ++i) {
      Row r;
      const int64_t idx = top + int64_t(i);
      r.t = rng() % 5 == 0 || idx < 0 || idx >= int64_t(list.size())
                ? noise[rng() % std::size(noise)]
                : list[size_t(idx)].name;
      // The pitch is 20 with up to 2 of jitter either way, too little to push a row into the next
      // slot.
      r.y = 50 + double(i) * 20 + double(rng() % 5) - 2;
      // Now and then a row lands anywhere, where it may join another slot or stretch the window.
      if (rng() % 15 == 0) r.y = double(rng() % 3000);
      if (rng() % 3 == 0) r.s = int(rng() % 3) - 1;
      rows.push_back(r);
    }
    // The placement must not depend on the order in which rows arrive.
    std::shuffle(rows.begin(), rows.end(), rng);
    const double selY = 50 + double(rng() % 200);
    std::optional<int64_t> near;
    if (rng() % 2) near = int64_t(rng() % 60) - 10;
    std::unordered_map<std::string, double> cache;
    const auto want = plain(rows, selY, list, near);
    // The second pass finds the similarities stored by the first and must give the same answer.
    for (int twice = 0; twice < 2; ++twice) {  // cold, then warm cache
      const auto got = alignRows(rows, selY, list, cache, near);
      // Stops the test on a mismatch, since the checks below read want whenever got is set.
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

// Long lists of near twins, as real panels have them ("House 2023", "House 2024", a name and
// its shorter cousin), read the way text recognition misreads them: the searches that skip
// offsets by bounds must give what scoring every offset gives.
std::vector<Crate> twins(std::mt19937& rng, size_t n) {
  // Many of the words differ by one letter or are the start of another. Stems is also the name of
  // a special row below, and two words hold letters of more than one byte.
  const char* words[] = {"House",  "Hous", "Techno", "Tech",  "Deep", "Dope", "Acid", "Agid",
                         "Garage", "Gar",  "Disco",  "Dlsco", "Ночь", "Café", "Pop",  "Stems"};
  std::vector<Crate> out;
  if (rng() % 2) out.emplace_back("@0", "All", false, true);
  if (rng() % 2) out.emplace_back("@2", "Stems", false, true);
  // Starts after the special rows, so the list has n entries in all and the number in an id is its
  // position.
  for (size_t i = out.size(); i < n; ++i) {
    std::string name = words[rng() % std::size(words)];
    // Three names in four get a second word and two in three a number. Equal names can occur, and
    // so can ties.
    if (rng() % 4) name.append(" ").append(words[rng() % std::size(words)]);
    if (rng() % 3) name.append(" ").append(std::to_string(rng() % 40));
    out.emplace_back("e" + std::to_string(i), name, rng() % 6 == 0, false);
  }
  return out;
}

std::string misread(std::mt19937& rng, std::string t) {
  // Changes only the first occurrence, and nothing when the letter is absent.
  auto swap = [&](char from, const char* to) {
    if (auto at = t.find(from); at != std::string::npos) t.replace(at, 1, to);
  };
  // Seven kinds of damage, each with one chance in eight; the eighth leaves the text as it is.
  switch (rng() % 8) {
    case 0:
      swap('o', "0");
      break;
    case 1:
      swap('l', "1"), swap('i', "1");
      break;
    case 2:
      swap('p', "n"), swap('c', "e"), swap('g', "a");
      break;
    case 3:
      t = "l" + t;
      break;
    case 4:
      t = "▸ " + t;
      break;
    case 5:
      // Counts bytes, so it can split a character: "Ночь" has 8 bytes and keeps 5, half of its
      // third letter.
      t = t.substr(0, t.size() * 2 / 3);
      break;
    case 6:
      t += " x";
      break;
    default:
      break;
  }
  return t;
}

std::vector<Row> screenOf(std::mt19937& rng, const std::vector<Crate>& list) {
  // From -2 to size + 1, so the screen may overhang the list at both ends.
  const int64_t top = int64_t(rng() % (list.size() + 4)) - 2;
  std::vector<Row> rows;
  const size_t n = 3 + rng() % 28;
  for (size_t i = 0; i < n; ++i) {
    const int64_t idx = top + int64_t(i);
    Row r;
    // Rows off the list, and one in twelve of the others, become blank or a name that the list
    // does not contain.
    if (idx < 0 || idx >= int64_t(list.size()) || rng() % 12 == 0)
      r.t = rng() % 2 ? "" : "Recorded";
    else
      r.t = misread(rng, list[size_t(idx)].name);
    r.y = 40 + double(i) * 18 + double(rng() % 5) - 2;
    // About half of the rows on the list carry an icon class: one in eight of those is unknown,
    // and one in ten of the rest contradicts the crate.
    if (rng() % 2 && idx >= 0 && idx < int64_t(list.size()))
      r.s = rng() % 8 == 0 ? -1 : int(list[size_t(idx)].smart ^ (rng() % 10 == 0));
    rows.push_back(r);
  }
  return rows;
}

TEST(Align, LongListsOfTwinsAgreeWithThePlainSearch) {
  std::mt19937 rng(7);
  size_t placed = 0;
  for (int round = 0; round < 12; ++round) {
    // 60 to 259 entries against at most 30 rows, so nearly all offsets are wrong ones that a bound
    // may skip.
    const auto list = twins(rng, 60 + rng() % 200);
    const auto rows = screenOf(rng, list);
    const double selY = 40 + double(rng() % 300);
    std::optional<int64_t> near;
    if (rng() % 3 == 0) near = int64_t(rng() % list.size());
    std::unordered_map<std::string, double> cache;
    const auto want = plain(rows, selY, list, near);
    for (int twice = 0; twice < 2; ++twice) {
      const auto got = alignRows(rows, selY, list, cache, near);
      ASSERT_EQ(bool(got), bool(want)) << "round " << round;
      if (!got) continue;
      EXPECT_EQ(got->k, want->k) << "round " << round;
      EXPECT_DOUBLE_EQ(got->score, want->score) << "round " << round;
      EXPECT_EQ(got->at, want->at) << "round " << round;
    }
    placed += want ? 1 : 0;
  }
  // Guards against a run in which both searches simply refuse everything.
  EXPECT_GE(placed, 4u);
}

TEST(Align, ASubsetOfAnIndexPlacesAsItsOwnList) {
  std::mt19937 rng(11);
  for (int round = 0; round < 14; ++round) {
    const auto all = twins(rng, 40 + rng() % 200);
    const AlignIndex index(all);
    // Entry numbers in the full index, ascending; sub holds the same crates as a list of its own.
    // Offsets and indices from place count positions in view, so they compare directly with those
    // for sub.
    std::vector<uint32_t> view;
    std::vector<Crate> sub;
    for (uint32_t e = 0; e < all.size(); ++e)
      if (rng() % 4) view.push_back(e), sub.push_back(all[e]);
    const auto rows = screenOf(rng, sub);
    // Separate caches, because ids keep their numbers from the full list and neither side should
    // feed the other.
    std::unordered_map<std::string, double> cache, own;
    // One screen serves all three floors, so a call to place must not upset the next.
    AlignScreen screen(rows, 100, index, cache);
    const auto want = alignRows(rows, 100, sub, own, std::nullopt);
    // A floor only turns away what scores below it.
    for (double floor : {0.0, 0.8, 0.95}) {
      const auto got = screen.place(view, std::nullopt, floor);
      // With a score of 0.9, say, floors 0 and 0.8 must give a placement and 0.95 must not.
      ASSERT_EQ(bool(got), want && want->score >= floor) << "round " << round << " floor " << floor;
      if (!got) continue;
      EXPECT_EQ(got->k, want->k);
      EXPECT_EQ(got->at, want->at);
    }
  }
}

TEST(Align, BoundsNeverFallBelowTheSimilarity) {
  std::mt19937 rng(5);
  // Look-alike letters, the digits canon turns into letters, non-ASCII and combining marks.
  const std::vector<std::string> bits = {"a", "g", "o", "q",       "p", "n",  "c", "e", "y",
                                         "v", "j", "l", "i",       "0", "1",  "7", "s", "t",
                                         " ", "ё", "é", "e\u0301", "Ж", "▸ ", "-"};
  // Counts pieces, not bytes, as some pieces take several bytes.
  auto text = [&](size_t n) {
    std::string t;
    for (size_t i = 0; i < n; ++i) t += bits[rng() % bits.size()];
    return t;
  };
  std::vector<Crate> list = {{"@0", "All", false, true}, {"@1", "iTunes", false, true}};
  // Two names in three keep up to 5 bytes of the name before them. The first one starts fresh, so
  // it takes nothing from the special rows.
  for (int i = 0; i < 150; ++i) {
    // Names sharing prefixes, so the walk in sorted order carries work over.
    std::string name =
        i % 3 ? list.back().name.substr(0, rng() % 6) + text(1 + rng() % 12) : text(1 + rng() % 30);
    list.emplace_back("n" + std::to_string(i), name, rng() % 4 == 0, false);
  }
  const AlignIndex index(list);
  for (int r = 0; r < 40; ++r) {
    // Some rows longer than one machine word of pattern.
    Row row{r % 10 == 0 ? "Al1" : text(1 + rng() % (r % 7 == 0 ? 80 : 14)), 0, 0, std::nullopt};
    if (rng() % 2) row.s = int(rng() % 3) - 1;
    // One bound for each list entry. A bound below the true similarity would let the search skip
    // an offset that wins or comes too close to the winner.
    const auto bounds = simBounds(rowKeys(row), index);
    for (size_t e = 0; e < list.size(); ++e)
      ASSERT_GE(bounds[e], sim(row, list[e]))
          << "row '" << row.t << "' name '" << list[e].name << "'";
  }
}

TEST(Align, EveryOffsetThatCanSpoilTheMarginIsWeighed) {
  // Pairs set through the cache: (row m, entry j) → similarity, every other pair 0.
  std::vector<Crate> list;
  for (int i = 0; i < 100; ++i) list.emplace_back("i" + std::to_string(i), "n");
  const auto rows = window({"r0", "r1", "r2"}, 0, 20);
  // The winner at offset 10 has the mean (1 + 0.5 + 0.2) / 3 = 0.567, just over the floor of 0.55.
  // A rival above 0.487 therefore breaks the margin of 0.08: a mean of 0.5 does, 0.46 does not.
  const std::map<std::pair<int, int>, double> best = {{{0, 10}, 1}, {{1, 11}, 0.5}, {{2, 12}, 0.2}};
  struct Case {
    // Pairs of a rival offset, added to those in best. At offset 98 the third row would need entry
    // 100, so only two slots are on the list and its 0.5 is not counted.
    std::map<std::pair<int, int>, double> more;
    std::optional<int64_t> k;
  } cases[] = {
      {{}, 10},
      // A rival whose pairs are all middling still comes within the margin.
      {{{{0, 50}, 0.5}, {{1, 51}, 0.5}, {{2, 52}, 0.5}}, std::nullopt},
      {{{{0, 50}, 0.9}, {{1, 51}, 0.3}, {{2, 52}, 0.3}}, std::nullopt},
      {{{{0, 50}, 0.46}, {{1, 51}, 0.46}, {{2, 52}, 0.46}}, 10},
      // A rival with a slot off the list's end has too few on it to count.
      {{{{0, 98}, 0.75}, {{1, 99}, 0.75}}, 10},
  };
  for (const auto& c : cases) {
    std::unordered_map<std::string, double> cache;
    for (int m = 0; m < 3; ++m)
      for (int j = 0; j < 100; ++j) {
        double v = 0;
        if (auto it = best.find({m, j}); it != best.end()) v = it->second;
        if (auto it = c.more.find({m, j}); it != c.more.end()) v = it->second;
        put(cache, "r" + std::to_string(m), "i" + std::to_string(j), v);
      }
    const auto a = alignRows(rows, 0, list, cache, std::nullopt);
    EXPECT_EQ(a ? std::optional<int64_t>(a->k) : std::nullopt, c.k);
  }
}

TEST(Align, ALooseBoundDoesNotHideAClearWinner) {
  // Look-alike letters cost half an edit, yet share one class in the bound: these offsets are
  // bounded at 1 and score 0.5, two of them in a tie. The winner, bounded lower, scores 0.7.
  std::vector<Crate> list;
  // Offsets 1 and 5 each pair p with n, g with a and c with e. The three x entries at 9 to 11 take
  // the planted 0.7.
  for (const char* n : {"zz", "nnnnnnnn", "aaaaaaaa", "eeeeeeee", "zz", "nnnnnnnn", "aaaaaaaa",
                        "eeeeeeee", "zz", "x", "x", "x", "zz"})
    list.emplace_back("c" + std::to_string(list.size()), n);
  const auto rows = window({"pppppppp", "gggggggg", "cccccccc"}, 0, 20);
  std::unordered_map<std::string, double> cache;
  for (int m = 0; m < 3; ++m) put(cache, rows[size_t(m)].t, "c" + std::to_string(9 + m), 0.7);
  // Eight letters at half an edit each make 4 edits over a length of 8.
  EXPECT_DOUBLE_EQ(sim(rows[0], list[1]), 0.5);
  // The tie at 0.5 is between losers: the margin is 0.7 - 0.5 = 0.2. A search that gave up on
  // meeting the tie first would wrongly refuse.
  const auto a = alignRows(rows, 0, list, cache, std::nullopt);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->k, 9);
  EXPECT_DOUBLE_EQ(a->score, 0.7);
}

}  // namespace
}  // namespace marovek::Library
