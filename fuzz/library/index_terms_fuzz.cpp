// Both readers of a list index's SQL (read from master.sqlite) on any text. Every in-memory term
// is one plain word; every ORDER BY piece is the list table's column followed by what the allowed
// form permits, and parses back to itself.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/core/library/SeratoDB.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using marovek::SeratoDB;
  const std::string sql(reinterpret_cast<const char*>(data), size);
  const auto terms = SeratoDB::sortTerms(sql);
  if (terms.empty()) __builtin_trap();
  for (const auto& t : terms) {
    if (t.col.empty()) __builtin_trap();
    for (char c : t.col)
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
        __builtin_trap();
  }
  for (const std::string& piece : SeratoDB::orderTerms(sql)) {
    if (piece.rfind("x.\"", 0) != 0) __builtin_trap();
    const auto t = SeratoDB::orderTerm(piece.substr(2));
    if (!t || t->col.empty()) __builtin_trap();
    std::string again = "x." + SeratoDB::quoted(t->col);
    if (!t->collate.empty()) again += " COLLATE " + t->collate;
    if (!t->dir.empty()) again += " " + t->dir;
    if (again != piece) __builtin_trap();
  }
  return 0;
}
