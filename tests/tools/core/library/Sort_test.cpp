#include "tools/core/library/Sort.h"

#include <gtest/gtest.h>

#include <cmath>

namespace marovek::Library {
namespace {

Track row(int n, std::string b, std::string k, std::string t = "", std::string a = "",
          std::string c = "") {
  return Track{n,
               "/p" + std::to_string(n),
               std::move(t),
               std::move(a),
               std::move(b),
               std::move(k),
               std::move(c),
               false};
}

std::vector<int> numbers(const std::vector<Track>& rows) {
  std::vector<int> out;
  for (const auto& r : rows) out.push_back(r.n);
  return out;
}

TEST(Sort, Columns) {
  const std::vector<Track> rows = {
      row(1, "128", "9A", "beta", "Zoë", "x"),     row(2, " 127.6 ", "8B", "Alpha", "zoe", "y"),
      row(3, "128.4", "8A", "alpha", "Émile", ""), row(4, "", "1A", "Gamma", "", "z"),
      row(5, "0", "zz", "Éclair", "b", "x"),       row(6, "128", "Zz", "delta", "A", "X"),
      row(7, "128", "zz", "Delta", "a", "x"),      row(8, "90", "Am", "épée", "c", "x"),
      row(9, "-5", "Amin", "eclair", "d", "x"),
  };
  struct Case {
    std::string col;
    bool rev;
    std::vector<int> want;
  };
  const std::vector<Case> cases = {
      // 90; then 128 (2, 3, 1, 6, 7) ordered by key: 8A, 8B, 9A, then unknown keys by text with
      // case (zz before Zz); then no BPM (4, 5, 9) by key rank, then by number.
      {"bpm", false, {8, 3, 2, 1, 7, 6, 4, 9, 5}},
      {"bpm", true, {5, 9, 4, 6, 7, 1, 2, 3, 8}},
      // 1A, 8A (by BPM: 90, 128, none), 8B, 9A, then unknown by BPM then number.
      {"key", false, {4, 8, 3, 9, 2, 1, 6, 7, 5}},
      // Case, accents and width ignored; ties by number.
      {"song", false, {2, 3, 1, 6, 7, 5, 9, 8, 4}},
      {"artist", false, {4, 6, 7, 5, 8, 9, 3, 1, 2}},
      {"comment", false, {3, 1, 5, 6, 7, 8, 9, 2, 4}},
      {"BPM", true, {1, 2, 3, 4, 5, 6, 7, 8, 9}},  // unknown column: untouched, not reversed
      {"", false, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const auto& c : cases) {
    std::vector<Track> sorted = rows;
    sortTracks(sorted, Sort{c.col, c.rev, std::nullopt});
    EXPECT_EQ(numbers(sorted), c.want) << c.col << (c.rev ? " reversed" : "");
    // An open list's compact rows come in the same order, their texts with them.
    Rows compact = Rows::of(rows);
    sortRows(compact, Sort{c.col, c.rev, std::nullopt});
    EXPECT_EQ(compact.tracks(), sorted) << c.col << (c.rev ? " reversed" : "");
  }
}

TEST(Sort, TiesGoByNumberThenPosition) {
  std::vector<Track> rows = {row(3, "120", "8A"), row(1, "120", "8A"), row(3, "120", "8A")};
  rows[0].path = "/first";
  rows[2].path = "/second";
  sortTracks(rows, Sort{"bpm", false, std::nullopt});
  EXPECT_EQ(numbers(rows), (std::vector<int>{1, 3, 3}));
  EXPECT_EQ(rows[1].path, "/first");
  sortTracks(rows, Sort{"bpm", true, std::nullopt});
  EXPECT_EQ(rows[0].path, "/second");
  EXPECT_EQ(rows[2].n, 1);
}

TEST(Sort, BpmValue) {
  EXPECT_EQ(bpmValue("127.5"), 128);
  EXPECT_EQ(bpmValue(" 127.4\t"), 127);
  EXPECT_TRUE(std::isinf(bpmValue("0.4")));
  EXPECT_TRUE(std::isinf(bpmValue("-120")));
  EXPECT_TRUE(std::isinf(bpmValue("fast")));
  EXPECT_EQ(bpmValue("99bpm"), 99);
}

}  // namespace
}  // namespace marovek::Library
