#pragma once

namespace marovek {

// The timecode follower as Serato's playhead handling feeds it. The decoder implements this;
// until then the core holds none.
class TimecodeWatch {
 public:
  virtual ~TimecodeWatch() = default;
  // Whether the deck's position is streamed from control vinyl; any queue.
  virtual bool streaming(int deck) const = 0;
  // Serato's reported playhead of one deck. Returns at once; the work happens on the
  // follower's queue.
  virtual void report(int deck, double pos, double at) = 0;
};

}  // namespace marovek
