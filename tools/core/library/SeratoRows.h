#pragma once
// Pieces shared by the SeratoDB files: reading a column, and the parts of Serato's string order
// that follow the locale comparison.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/core/library/SeratoDB.h"

namespace marovek::serato {

// A column of the current row by its storage class; nothing for NULL. Text is read up to its
// first NUL byte, with invalid UTF-8 repaired.
std::optional<SeratoDB::Value> column(sqlite3_stmt* st, int c);

// A row's column by name, or nothing when the row has no such column.
const SeratoDB::Value* col(const SeratoDB::Row& r, const char* name);
// A row's column when it holds text.
std::optional<std::string> text(const SeratoDB::Row& r, const char* name);

bool validUtf8(std::string_view s);

// The leading run of numerals of a text: its length in characters, and its value when it is
// ASCII digits within 64 bits.
struct Lead {
  size_t len = 0;
  std::optional<int64_t> value;
};
Lead leadRun(std::string_view s);

// The order r of two unequal texts, unless their leading runs are equal in value and differ
// in length: then the longer run first.
int tieBreak(int r, const Lead& a, const Lead& b);

// A text prepared for many comparisons in Serato's order.
struct NaturalKey {
  std::string key;  // collation sort key
  Lead lead;
};
NaturalKey naturalKey(std::string_view text);
int compare(const NaturalKey& a, const NaturalKey& b);

}  // namespace marovek::serato
