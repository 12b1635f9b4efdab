#include "tools/core/library/Collation.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>
#include <string_view>

namespace marovek::Library {

namespace {

// Collators are costly to open; one per thread and kind (0 plain, 1 base, 2 base with digit
// runs compared by value), for the process's locale.
icu::Collator* collator(int kind) {
  thread_local std::unique_ptr<icu::Collator> cols[3];
  const bool base = kind > 0;
  auto& c = cols[kind];
  if (!c) {
    UErrorCode status = U_ZERO_ERROR;
    // The C/POSIX locale means no language was chosen; its ICU collation (code-point order of
    // ASCII) would make case significant even at primary strength, so the root order stands in.
    icu::Locale locale = icu::Locale::getDefault();
    if (std::string_view(locale.getName()) == "en_US_POSIX") locale = icu::Locale::getRoot();
    c.reset(icu::Collator::createInstance(locale, status));
    if (U_FAILURE(status) || !c) {
      status = U_ZERO_ERROR;
      c.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    }
    // Primary strength ignores case, diacritics and width (tertiary and secondary differences).
    if (c && base) c->setStrength(icu::Collator::PRIMARY);
    if (c && kind == 2) {
      status = U_ZERO_ERROR;
      c->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    }
  }
  return c.get();
}

icu::StringPiece piece(std::string_view s) { return icu::StringPiece(s.data(), int32_t(s.size())); }

int compare(int kind, std::string_view a, std::string_view b) {
  icu::Collator* c = collator(kind);
  if (!c) return a < b ? -1 : (b < a ? 1 : 0);
  UErrorCode status = U_ZERO_ERROR;
  const UCollationResult r = c->compareUTF8(piece(a), piece(b), status);
  if (U_FAILURE(status)) return a < b ? -1 : (b < a ? 1 : 0);
  return r == UCOL_LESS ? -1 : (r == UCOL_GREATER ? 1 : 0);
}

std::string key(int kind, std::string_view text) {
  icu::Collator* c = collator(kind);
  if (!c) return std::string(text);
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(piece(text));
  uint8_t small[256];
  int32_t n = c->getSortKey(u, small, sizeof small);
  if (n <= int32_t(sizeof small)) return std::string(reinterpret_cast<char*>(small), size_t(n));
  std::string key(size_t(n), '\0');
  c->getSortKey(u, reinterpret_cast<uint8_t*>(key.data()), n);
  return key;
}

}  // namespace

int lc(std::string_view a, std::string_view b, bool base) { return compare(base ? 1 : 0, a, b); }
std::string lcKey(std::string_view text, bool base) { return key(base ? 1 : 0, text); }
int lcNumeric(std::string_view a, std::string_view b) { return compare(2, a, b); }
std::string lcNumericKey(std::string_view text) { return key(2, text); }

}  // namespace marovek::Library
