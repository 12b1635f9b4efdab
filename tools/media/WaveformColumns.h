#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace marovek {

// The waveform's one-pass measures per column of 44.1 kHz stereo: peaks, and the low, mid and
// high energies from four one-pole filters that run on across column borders. The frames are
// summed by the colour pass's filter loop (ColourPass::measureColumns), which runs them in the
// same loop as its own filters: both are bound by their filters' latency, not by the work.
struct WaveformColumns {
  static constexpr std::size_t RATE = 44100, COLS_PER_SEC = 125;
  static constexpr double a600 = 0.081933558283669, a4000 = 0.4344199454321238;

  double lp1 = 0, lp2 = 0, lp3 = 0, lp4 = 0;
  std::size_t col = 0, colEnd = 0;  // the column being summed and the first frame after it
  bool open = false;                // whether it has had a frame
  float pl = 0, pr = 0, low = 0, mid = 0, high = 0;
  std::vector<float> peakL, peakR, peak, lows, mids, highs;

  static std::size_t firstFrame(std::size_t j) {
    return (j * RATE + COLS_PER_SEC - 1) / COLS_PER_SEC;
  }

  // The lead is silence from filters at rest: nothing to accumulate there.
  explicit WaveformColumns(std::size_t lead)
      : col(lead * COLS_PER_SEC / RATE), colEnd(firstFrame(col + 1)) {}

  // Stores the column being summed and moves on to the next.
  void close() {
    if (open) {
      for (auto* v : {&peakL, &peakR, &peak, &lows, &mids, &highs})
        if (v->size() <= col) v->resize(col + 1, 0.0f);
      peakL[col] = pl;
      peakR[col] = pr;
      peak[col] = std::max(pl, pr);
      lows[col] = low;
      mids[col] = mid;
      highs[col] = high;
    }
    pl = pr = low = mid = high = 0;
    open = false;
    ++col;
    colEnd = firstFrame(col + 1);
  }

  void resize(std::size_t cols) {
    for (auto* v : {&peakL, &peakR, &peak, &lows, &mids, &highs}) v->resize(cols, 0.0f);
  }
};

}  // namespace marovek
