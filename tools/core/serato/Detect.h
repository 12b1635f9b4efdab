#pragma once

#include <vector>

namespace marovek {

// The last note detection made for one of a deck's hot cues.
struct Detect {
  struct Note {
    int note = 0;
    double p = 0;  // probability
    bool operator==(const Note&) const = default;
  };

  int c = 0;              // hot-cue slot
  int fi = 0;             // focus: 0 all, 1 bass, 2 melody
  std::vector<Note> top;  // in the detector's order

  bool operator==(const Detect&) const = default;
};

}  // namespace marovek
