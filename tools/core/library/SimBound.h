#pragma once
// A cheap upper bound of the row/entry similarity, for ruling out most pairs of a long list
// without the weighted edit distance. Characters are reduced to look-alike classes (Symbols),
// where the plain edit distance, which never exceeds the weighted one, is computed bit-parallel
// (Myers/Hyyrö): a few word operations per character. Names are walked in sorted order, so
// the part of a name shared with the one before it costs nothing.
#include <cstdint>
#include <vector>

#include "tools/core/library/AlignIndex.h"

namespace marovek::Library {

// For one row: a value at least similarity(row, entry) for every entry of the index.
std::vector<double> simBounds(const RowKeys& row, const AlignIndex& index);

// The plain edit distance of a and the first bLen ids of b (each id one character), a lower
// bound of lev on the texts they came from. For patterns too long for one machine word, and
// for tests.
size_t editDistance(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, size_t bLen);

}  // namespace marovek::Library
