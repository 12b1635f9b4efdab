#pragma once
// The similarity of one screen row and one panel entry, split into what each side contributes
// on its own (the row's candidate keys and special-row reading, the entry's canonical name), so
// that a screen placed on a long list works each side out once instead of once per pair.
#include <optional>
#include <vector>

#include "tools/core/library/RowMatch.h"

namespace marovek::Library {

// What a row brings to every comparison.
struct RowKeys {
  int sp = -1;               // the special row it reads as, or -1
  std::optional<int> s;      // icon class
  std::vector<Chars> cands;  // canonical keys: whole, without an icon word, without a first char
};
RowKeys rowKeys(const Row& row);

// What a list entry brings to every comparison.
struct NameKeys {
  Chars name;        // canonical name
  int special = -2;  // -2 an ordinary entry; else its SPECIAL_ROWS number, -1 when none
  bool smart = false;
};
NameKeys nameKeys(const Crate& crate);

// The similarity (0-1) of the row and the entry; sim(row, crate) is
// similarity(rowKeys(row), nameKeys(crate)).
double similarity(const RowKeys& row, const NameKeys& name);

// The parts of the similarity that need no edit distance: the whole answer for special rows and
// entries, and the icon check that scales the rest.
std::optional<double> specialSimilarity(const RowKeys& row, const NameKeys& name);
bool iconClash(const RowKeys& row, const NameKeys& name);

}  // namespace marovek::Library
