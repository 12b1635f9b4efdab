// The start-up decision whether the set-up window opens.
#pragma once

#include <functional>
#include <optional>

#include "platform/Preferences.h"

namespace marovek::app {

struct FirstRun {
  // Re-checks the permissions after set-up; the step to show again, or nothing.
  using LostStep = std::function<std::optional<int>()>;

  // True when the set-up window is to open. Before set-up is done the stored "setupStep" is
  // kept (the window resumes there); after it, a lost permission's step is stored first.
  static bool decide(const Preferences& defaults, const LostStep& lostStep);
};

}  // namespace marovek::app
