#pragma once
// Text comparison by the collation of the user's current locale.
#include <string>
#include <string_view>

namespace marovek::Library {

// -1 when a comes first, 0 when equal, 1 when b comes first. With base, case, diacritics and
// character width are ignored; without, no option is set (case matters).
int lc(std::string_view a, std::string_view b, bool base);

// A byte string whose plain order is lc's order, for sorting many texts.
std::string lcKey(std::string_view text, bool base);

// lc with base, digit runs compared by their value ("Track 2" before "track 10"); and its key.
int lcNumeric(std::string_view a, std::string_view b);
std::string lcNumericKey(std::string_view text);

}  // namespace marovek::Library
