#pragma once
// Small ids for the characters of canonical names, for the similarity bound: one id per
// look-alike class for single bytes (the letters whose swap costs half an edit share one), an
// interned id for every other character.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/core/library/RowMatch.h"

namespace marovek::Library {

class Symbols {
 public:
  static constexpr uint32_t UNSEEN = UINT32_MAX;
  // The ids of the characters of c, interning new ones.
  std::vector<uint32_t> add(const Chars& c);
  // The same without interning: a character never added gets UNSEEN.
  std::vector<uint32_t> find(const Chars& c) const;
  // One more than the largest id handed out.
  size_t size() const { return 256 + wide_.size(); }

 private:
  std::unordered_map<std::string, uint32_t> wide_;
};

}  // namespace marovek::Library
