#pragma once
// A panel list prepared for placing screens of rows on it: each entry's canonical name, as
// characters and as look-alike class ids for the similarity bound, and the entries by id (the
// similarity cache is keyed by id). Lists drawn from it (a subset, in order) are placed by
// naming their entries' positions in it. Each part is worked out on first use, so a search that
// needs only a few entries costs only those.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/core/library/Similarity.h"
#include "tools/core/library/Symbols.h"

namespace marovek::Library {

class AlignIndex {
 public:
  // The list must outlive the index and keep its elements where they are.
  explicit AlignIndex(std::span<const Crate> list);
  AlignIndex(const AlignIndex&) = delete;
  AlignIndex& operator=(const AlignIndex&) = delete;

  size_t size() const { return list_.size(); }
  const Crate& crate(size_t i) const { return list_[i]; }
  const NameKeys& keys(size_t i) const;
  const std::vector<uint32_t>& sym(size_t i) const {
    whole();
    return sym_[i];
  }
  const Symbols& symbols() const {
    whole();
    return symbols_;
  }

  // The ordinary entries in the order of their symbol strings, and for each the length of the
  // prefix it shares with the one before it there: work on a name's prefix carries over.
  const std::vector<uint32_t>& sorted() const {
    whole();
    return sorted_;
  }
  const std::vector<uint32_t>& shared() const {
    whole();
    return shared_;
  }

  // Calls f with every entry whose id is `id`.
  template <class F>
  void withId(std::string_view id, F f) const {
    whole();
    const auto it = byId_.find(id);
    if (it == byId_.end()) return;
    for (uint32_t e = it->second; e != NONE; e = sameId_[e]) f(e);
  }
  // Two entries share an id but differ otherwise. The cache then holds one value for both,
  // whichever was scored first, so only the exhaustive search in list order is faithful.
  bool idClash() const {
    whole();
    return clash_;
  }

 private:
  static constexpr uint32_t NONE = UINT32_MAX;
  void whole() const;

  std::span<const Crate> list_;
  mutable std::vector<std::optional<NameKeys>> keys_;
  mutable bool whole_ = false;
  mutable std::vector<std::vector<uint32_t>> sym_;
  mutable Symbols symbols_;
  mutable std::vector<uint32_t> sorted_, shared_;
  mutable std::unordered_map<std::string_view, uint32_t> byId_;  // the first entry of each id
  mutable std::vector<uint32_t> sameId_;                         // the next entry of that id
  mutable bool clash_ = false;
};

}  // namespace marovek::Library
