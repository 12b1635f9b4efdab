#pragma once

#include <map>
#include <optional>
#include <vector>

namespace marovek {

// Follows one timecode-driven deck: decoded platter motion (wall-clock stamped) and Serato's
// playhead reports, which trail the vinyl by a lag estimated here. Predicts Serato's playhead
// for any moment. Used from the timecode watcher's queue only.
class DVSFusion {
 public:
  struct Sample {
    double t = 0, v = 0;
  };
  struct Rep {
    double t = 0, pos = 0;
  };
  struct Now {
    double pos = 0, v = 0;
  };

  static constexpr double DEAD = 0.27;
  static const std::vector<double>& LAGS();

  double lag = 17;
  std::vector<Sample> hist;
  std::optional<Rep> rep;
  std::map<double, double> lagErr;

  void motion(double t, double v);
  double travel(double from, double to) const;
  void report(double t, double pos);
  std::optional<Now> now(double t) const;
  bool moving() const;
};

}  // namespace marovek
