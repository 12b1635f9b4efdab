#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "tools/libwatch/Capture.h"
#include "tools/libwatch/WatchState.h"

namespace marovek {

class InputPoster;

// Clicks and wheel scrolls in Serato's list on the core's request, in frame coordinates; the
// pointer goes back where the user left it. Runs on the main queue.
class Clicks {
 public:
  // Wheel lines of one scroll request at most (sign kept): more would stall the main queue.
  static constexpr int64_t MAX_LINES = 10000;

  // poster may be null (no display or no XTest): events are then skipped, replies still sent.
  Clicks(WatchState& state, InputPoster* poster);

  // reply: whether watchClicked follows (not for the "focus" command, whose reader expects
  // none).
  void clickAt(double x, double y, bool reply = true);
  void scrollArea(const std::string& area, int64_t lines, bool warp);

  // Serato's window as listed now (nothing when Serato shows none).
  std::function<std::optional<SeratoWindow>()> seratoWindow;
  // The wheel steps posted (lines, through XTest or not), for diagnosis and tests.
  std::function<void(int step, bool hardware)> onStep;

 private:
  WatchState& st_;
  InputPoster* poster_;
};

}  // namespace marovek
