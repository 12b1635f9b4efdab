#pragma once
// Placing a screenful of recognised panel rows on the known panel list: which list entry each
// screen row is and which entry is highlighted. The whole window is fitted at once, so single
// misread rows do not mislead it, and only a clear winner is accepted.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/core/library/RowMatch.h"

namespace marovek::Library {

struct Align {
  int64_t k = 0;               // list index of the top screen row (may be negative)
  int64_t sel = 0;             // list index of the highlighted row
  double score = 0;            // mean similarity of the accepted offset
  std::vector<int64_t> slots;  // list index of every occupied row slot, top to bottom
  std::vector<int64_t> at;     // per input row: its list index, -1 for a blank row
  double h = 0;                // row pitch
};

// Similarity (0-1) of one screen row and one list entry.
double sim(const Row& row, const Crate& crate);

// The alignment of rows (any order) with the highlighted row at selY on list, or nothing when
// the window cannot be placed with confidence. cache holds sim values by row text, icon class
// and crate id; it is read and extended. near is a guessed offset searched first.
std::optional<Align> alignRows(const std::vector<Row>& rows, double selY,
                               const std::vector<Crate>& list,
                               std::unordered_map<std::string, double>& cache,
                               std::optional<int64_t> near);

}  // namespace marovek::Library
