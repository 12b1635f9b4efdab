/*
 * Turns the stored set-up flag and a permission re-check into one yes or no.
 */
#include "tools/app/FirstRun.h"

namespace marovek::app {

bool FirstRun::decide(const Preferences& defaults, const LostStep& lostStep) {
  auto done = defaults.value("setupDone");
  bool isDone = false;
  if (done) {
    // A stored integer counts too, nonzero meaning done; any other type reads as not done.
    if (const bool* b = std::get_if<bool>(&done->v)) isDone = *b;
    else if (const int64_t* i = std::get_if<int64_t>(&done->v)) isDone = *i != 0;
  }
  if (!isDone) return true;
  std::optional<int> step = lostStep ? lostStep() : std::nullopt;
  if (!step) return false;
  defaults.set("setupStep", Preferences::Value{int64_t(*step)});
  return true;
}

}  // namespace marovek::app
