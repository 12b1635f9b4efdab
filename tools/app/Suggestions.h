// How the note buttons read the suggestions of a detection (pitch class → share).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace marovek::app {

using Suggestions = std::map<int64_t, double>;

// The share as a whole percentage, halves away from zero ("62%"). Shares far outside 0…1,
// which no sound core sends, are clamped rather than overflowing.
std::string percentText(double share);
// The pitch class 0…11 with the highest share; none without a suggestion for 0…11.
std::optional<int> bestSuggestion(const Suggestions& suggested);

}  // namespace marovek::app
