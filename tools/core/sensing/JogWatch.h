#pragma once

#include <optional>

namespace marovek {

// The jog follower as Serato's playhead handling feeds it. The follower itself (MIDI jog
// wheels, estimator) implements this; until then the core holds none.
class JogWatch {
 public:
  virtual ~JogWatch() = default;
  // Serato's reported playhead and state of one deck. Returns at once; the work happens on
  // the follower's own queue.
  virtual void reportLive(int deck, double pos, double at, std::optional<double> speed, bool play,
                          double pitch, bool has) = 0;
};

}  // namespace marovek
