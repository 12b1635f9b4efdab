/*
 * Scores a screen row against a list entry by their keys, and places a screenful of rows by
 * offering the whole list to an AlignScreen built over a fresh AlignIndex.
 */
#include "tools/core/library/Align.h"

#include <numeric>

#include "tools/core/library/AlignScreen.h"
#include "tools/core/library/Similarity.h"

namespace marovek::Library {

double sim(const Row& row, const Crate& crate) { return similarity(rowKeys(row), nameKeys(crate)); }

std::optional<Align> alignRows(const std::vector<Row>& rows, double selY,
                               const std::vector<Crate>& list,
                               std::unordered_map<std::string, double>& cache,
                               std::optional<int64_t> near) {
  const AlignIndex index(list);
  AlignScreen screen(rows, selY, index, cache);
  // Candidates run from 0 to list.size() - 1.
  std::vector<uint32_t> all(list.size());
  std::iota(all.begin(), all.end(), uint32_t{0});
  return screen.place(all, near);
}

}  // namespace marovek::Library
