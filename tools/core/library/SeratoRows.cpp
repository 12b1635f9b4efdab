/*
 * Turns SQLite column values into owned values and compares texts that may begin with numerals. A
 * statement's current row is read through column, which checks text with validUtf8 and repairs it
 * only when that fails, while col and text look values up in rows already read. For ordering,
 * naturalKey works out a text's sort key and leading run once; compare then needs only two such
 * keys, and tieBreak may overturn the collation order.
 */
#include "tools/core/library/SeratoRows.h"

#include <sqlite3.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstring>

#include "platform/Text.h"
#include "tools/core/library/Collation.h"

namespace marovek::serato {

const SeratoDB::Value* col(const SeratoDB::Row& r, const char* name) {
  const auto it = r.find(name);
  return it == r.end() ? nullptr : &it->second;
}

std::optional<std::string> text(const SeratoDB::Row& r, const char* name) {
  const auto* v = col(r, name);
  if (const auto* s = v ? std::get_if<std::string>(v) : nullptr) return *s;
  return std::nullopt;
}

std::optional<SeratoDB::Value> column(sqlite3_stmt* st, int c) {
  switch (sqlite3_column_type(st, c)) {
    case SQLITE_INTEGER:
      return SeratoDB::Value(int64_t(sqlite3_column_int64(st, c)));
    case SQLITE_FLOAT:
      return SeratoDB::Value(sqlite3_column_double(st, c));
    case SQLITE_TEXT: {
      // The text is fetched before its byte count, because fetching may convert the value and the
      // count must be that of the converted form.
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
      const int n = sqlite3_column_bytes(st, c);
      if (!p || n <= 0) return SeratoDB::Value(std::string());
      std::string_view s(p, size_t(n));
      if (const void* nul = std::memchr(p, 0, size_t(n)))
        s = s.substr(0, size_t(static_cast<const char*>(nul) - p));
      return SeratoDB::Value(validUtf8(s) ? std::string(s) : sanitizeUtf8(s));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, c));
      const int n = sqlite3_column_bytes(st, c);
      return SeratoDB::Value(p && n > 0 ? SeratoDB::Bytes(p, p + n) : SeratoDB::Bytes());
    }
    default:
      return std::nullopt;
  }
}

bool validUtf8(std::string_view s) {
  for (int32_t i = 0; i < int32_t(s.size());) {
    if (static_cast<unsigned char>(s[size_t(i)]) < 0x80) {
      ++i;
      continue;
    }
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, int32_t(s.size()), c);
    if (c < 0) return false;
  }
  return true;
}

Lead leadRun(std::string_view s) {
  Lead l;
  bool ascii = true;
  uint64_t v = 0;
  for (int32_t i = 0; i < int32_t(s.size());) {
    UChar32 c;
    U8_NEXT_OR_FFFD(reinterpret_cast<const uint8_t*>(s.data()), i, int32_t(s.size()), c);
    // Numerals other than 0-9 lengthen the run but cost it its value: "1½" has length 2 and no
    // value.
    if (u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) == U_NT_NONE) break;
    ++l.len;
    if (c < '0' || c > '9') {
      ascii = false;
    } else if (ascii) {
      // Tests whether v * 10 plus the digit would pass INT64_MAX before computing it; the length
      // keeps counting once the value is given up.
      if (v > (uint64_t(INT64_MAX) - uint64_t(c - '0')) / 10) ascii = false;
      else v = v * 10 + uint64_t(c - '0');
    }
  }
  if (l.len > 0 && ascii) l.value = int64_t(v);
  return l;
}

int tieBreak(int r, const Lead& a, const Lead& b) {
  if (a.len == 0 || b.len == 0 || a.len == b.len) return r;
  // With r = 1, "007" against "7" has equal values and lengths 3 and 1, so the result is -1.
  if (!a.value || !b.value || *a.value != *b.value) return r;
  return a.len > b.len ? -1 : 1;
}

NaturalKey naturalKey(std::string_view text) {
  return {Library::lcNumericKey(text), leadRun(text)};
}

int compare(const NaturalKey& a, const NaturalKey& b) {
  const int c = a.key.compare(b.key);
  // Equal sort keys end the comparison here, whatever the leading runs are.
  if (c == 0) return 0;
  return tieBreak(c < 0 ? -1 : 1, a.lead, b.lead);
}

}  // namespace marovek::serato
