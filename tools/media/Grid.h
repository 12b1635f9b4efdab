#pragma once

#include <vector>

namespace marovek {

// A track's beat grid: anchors in file order, each giving the tempo from its time on.
// Every query needs a non-empty marks list, which the readers guarantee.
struct Grid {
  struct Mark {
    double t = 0;     // seconds from the start of the file
    double beat = 0;  // beat number at t
    double bpm = 0;   // tempo from t on

    bool operator==(const Mark&) const = default;
  };

  std::vector<Mark> marks;

  bool operator==(const Grid&) const = default;

  const Mark& mark(double at) const;
  double beat(double at) const;
  double time(double ofBeat) const;
  double bpm(double at) const;
  double zero() const { return time(0); }
};

}  // namespace marovek
