#pragma once
// Musical key notation: note names, Camelot codes (8A) and Open Key codes (1m).
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace marovek::Library {

// Note name → Camelot code; exact match (case and spaces count).
const std::map<std::string, std::string, std::less<>>& CAMELOT();

// Camelot code of a key in Camelot, Open Key or note-name notation, else the trimmed key.
std::string camelotKey(std::optional<std::string_view> key);

// Position on the Camelot wheel: the number, plus 0.5 for B; 99 when not recognised.
double camelotRank(std::optional<std::string_view> key);

// Camelot form for smart-crate key rules; the trimmed key when not recognised.
std::string serKey(std::string_view key);

}  // namespace marovek::Library
