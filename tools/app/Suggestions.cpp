/*
 * Formats suggestion shares and picks the strongest note.
 */
#include "tools/app/Suggestions.h"

#include <algorithm>
#include <cmath>

namespace marovek::app {

std::string percentText(double share) {
  double p = share * 100;
  // NaN passes through std::clamp, so it becomes 0 here.
  if (std::isnan(p)) p = 0;
  p = std::clamp(p, -1e12, 1e12);
  return std::to_string(std::llround(p)) + "%";
}

std::optional<int> bestSuggestion(const Suggestions& suggested) {
  std::optional<int> best;
  double top = 0;
  for (const auto& [note, share] : suggested) {
    if (note < 0 || note > 11) continue;
    // Keys ascend and the test is strict: on a tie the lower note stays.
    if (!best || share > top) {
      best = static_cast<int>(note);
      top = share;
    }
  }
  return best;
}

}  // namespace marovek::app
