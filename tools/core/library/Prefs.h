#pragma once
// Single values of Serato DJ Pro's preferences (domain "com.serato.seratodj").
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace marovek::Library {

// When set, replaces Serato's preferences entirely (a key missing from it reads as absent).
std::optional<std::map<std::string, std::string, std::less<>>>& prefOverride();

// The text of one preference: numbers in decimal (a true flag reads "1"), texts unchanged.
// Read afresh on every call.
std::optional<std::string> pref(std::string_view key);

}  // namespace marovek::Library
