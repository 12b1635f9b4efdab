/*
 * Works out name keys entry by entry on first use, and in one pass the tables over the whole list:
 * symbols, entries by id and a sorted order. Repeated calls of whole() return at once.
 */
#include "tools/core/library/AlignIndex.h"

#include <algorithm>

namespace marovek::Library {

AlignIndex::AlignIndex(std::span<const Crate> list) : list_(list), keys_(list.size()) {}

const NameKeys& AlignIndex::keys(size_t i) const {
  if (!keys_[i]) keys_[i] = nameKeys(list_[i]);
  return *keys_[i];
}

void AlignIndex::whole() const {
  if (whole_) return;
  whole_ = true;
  sym_.reserve(list_.size());
  byId_.reserve(list_.size());
  sameId_.assign(list_.size(), NONE);
  std::vector<uint32_t> lastOfId(list_.size(), NONE);
  for (uint32_t e = 0; e < list_.size(); ++e) {
    sym_.push_back(symbols_.add(keys(e).name));
    const auto [it, fresh] = byId_.try_emplace(list_[e].id, e);
    if (fresh) {
      lastOfId[e] = e;
      continue;
    }
    const uint32_t first = it->second;
    clash_ |= !(list_[first] == list_[e]);
    // Links entries of one id in list order: ids 7, 5, 7 give sameId_[0] = 2, and the last stays
    // NONE.
    sameId_[lastOfId[first]] = e;
    lastOfId[first] = e;
  }
  for (uint32_t e = 0; e < list_.size(); ++e)
    if (keys(e).special == -2) sorted_.push_back(e);
  std::sort(sorted_.begin(), sorted_.end(),
            [&](uint32_t a, uint32_t b) { return sym_[a] < sym_[b]; });
  shared_.assign(sorted_.size(), 0);
  // Length of the prefix shared with the sorted predecessor: symbols 1 2 3 and 1 2 4 give 2.
  for (size_t i = 1; i < sorted_.size(); ++i) {
    const auto& a = sym_[sorted_[i - 1]];
    const auto& b = sym_[sorted_[i]];
    shared_[i] = uint32_t(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
  }
}

}  // namespace marovek::Library
