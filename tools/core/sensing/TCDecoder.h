#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace marovek {

// Turns one stereo pair of a timecode (control vinyl) input into speed estimates, one per
// millisecond of audio. Works in absolute sample indices counted from construction; knows
// nothing of decks or clocks. One instance per pair, used from one thread at a time.
class TCDecoder {
 public:
  struct Out {
    int64_t sample = 0;  // absolute index of the window centre
    double v = 0;        // signed speed (1.0 = nominal carrier of 1 kHz)
    double level = 0;    // RMS of the pair over the window
    double q = 0;        // 0...1; 1 for a clean quadrature carrier
  };

  static constexpr float H = 0.004f;      // crossing hysteresis
  static constexpr double DIRMIN = 0.02;  // least normalised rotation that may turn `dir`

  // Below 1 kHz a millisecond has no whole sample and the hop would be zero.
  static bool supports(double sr) { return sr >= 1000 && sr < 1e7; }
  // Refuses rates that `supports` does not take (std::invalid_argument).
  explicit TCDecoder(double sr);

  std::vector<Out> feed(const float* l, const float* r, int64_t n);

  double sr;
  int64_t W;
  int64_t STEP;

 private:
  struct Arm {
    bool pos = true, neg = true;
  };
  // Positions in a crossing list of the last window's bounds; windows only move forward.
  struct Span {
    size_t lo = 0, hi = 0;
  };
  void cross(const std::vector<float>& buf, size_t at, std::vector<double>& cs, Arm& arm) const;
  void crossings(const std::vector<float>& buf, size_t from, std::vector<double>& cs, Arm& arm);
  std::optional<double> freq(const std::vector<double>& cs, Span& s, double from, double to) const;
  void sums(int64_t first, int64_t count);
  double phase(int64_t c, bool exact);
  double phaseExact(const float* y, const float* x, int64_t n);

  std::vector<float> L, R;
  int64_t base = 0;
  std::vector<double> cl, cr;
  Arm armL, armR;
  int64_t next;
  double dir = 1;
  double phPrev = 0;
  bool havePh = false;

  Span spanL, spanR;
  int64_t lastBad = -1;  // absolute index of the last non-finite sample seen
  // Per-window sums of one feed, reused from call to call.
  std::vector<double> sEL, sER, sX, sJ0, sJ1;
  std::vector<uint8_t> marks, flips;  // crossing entries; sign changes from `flipsFrom` on
  int64_t flipsFrom = 0;
};

}  // namespace marovek
