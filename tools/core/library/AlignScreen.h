#pragma once
// One screenful of recognised rows made ready for placing on lists drawn from one AlignIndex:
// the slots and the pitch are worked out once, and each row's similarity bound against every
// entry once, on the first whole-list search. That search bounds every offset from the few
// pairs that could score well, and scores exactly (through the cache) only the offsets that can
// still win or spoil the winner's margin, so it gives the answer of the search that scores every
// offset, at a small part of the cost.
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tools/core/library/Align.h"
#include "tools/core/library/AlignIndex.h"

namespace marovek::Library {

class AlignScreen {
 public:
  using Cache = std::unordered_map<std::string, double>;
  // cache: sim values by row text, icon class and entry id (see alignRows), read and extended.
  // The values it holds when the first whole-list search runs are taken as they stand.
  AlignScreen(const std::vector<Row>& rows, double selY, const AlignIndex& index, Cache& cache);

  // The alignment on the list made of the index entries `view` (in list order), as alignRows
  // gives it. floor: a placement scoring below it is of no use to the caller and comes back
  // as none, which lets the whole-list search stop sooner.
  std::optional<Align> place(const std::vector<uint32_t>& view, std::optional<int64_t> near,
                             double floor = 0);

 private:
  struct Slot {
    int64_t m;
    Row row;
    std::string key;  // cache key prefix: text, NUL, icon class, NUL
    std::optional<RowKeys> keys;
  };
  struct Best {
    bool found = false;
    int64_t k = 0;
    double mean = 0;
    double second = -1;
  };
  using Highs = std::vector<std::pair<uint32_t, double>>;  // (entry, bound), best first

  const RowKeys& keysOf(Slot& s);
  bool score(const std::vector<uint32_t>& view, int64_t k, double& mean);
  Best exhaustive(const std::vector<uint32_t>& view, int64_t lo, int64_t hi);
  std::optional<Best> bounded(const std::vector<uint32_t>& view, double floor);
  void bound();

  const AlignIndex& index_;
  Cache& cache_;
  bool ok_ = false;
  double h_ = 0;
  int64_t last_ = 0, selSlot_ = 0;
  std::vector<Slot> slots_;
  std::vector<std::optional<int64_t>> rowSlot_;  // per input row; none for a blank one
  bool bounds_ = false;
  bool nulText_ = false;      // a row text holding NUL: cache keys cannot be split apart
  std::vector<Highs> highs_;  // per slot: the entries whose bound exceeds LOW
  // The cache's values of the pairs looked up so far, by slot and entry, and a key buffer.
  std::unordered_map<uint64_t, double> seen_;
  std::string key_;
};

}  // namespace marovek::Library
