#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tools/media/FrameWork.h"

namespace marovek {

struct WaveformColumns;

// One waveform column's colour; 0, 0, 0 for a colourless column, otherwise each in 40...255.
using Colour = std::array<uint8_t, 3>;

// Colours of the columns of interleaved stereo 16-bit audio: bass red, mids green, highs blue,
// after the response curves and level correction of the DJ program's own waveform. `leadFrames`
// frames of silence are taken to stand in front of `pcm` without being stored. Empty when there
// is no column or the FFT cannot be set up. Safe on any number of threads.
std::vector<Colour> seratoWaveColors(std::span<const int16_t> pcm, double rate = 44100.0,
                                     double colsPerSec = 125.0, std::size_t leadFrames = 0);

// The same colour pass over audio that arrives in order, a segment at a time (the decoder
// still running): each column is worked out on `work`'s threads as soon as its window has
// arrived, and only the segments that later columns still need are kept. The colours are the
// same whatever the segment length and the thread count.
class ColourPass {
 public:
  ColourPass(FrameWork& work, double rate, double colsPerSec, std::size_t leadFrames);
  ~ColourPass();
  ColourPass(const ColourPass&) = delete;
  ColourPass& operator=(const ColourPass&) = delete;

  // Has the pass's filter loop sum the waveform's column measures too; before the first add().
  void measureColumns(WaveformColumns* columns);
  // The next segment of the track; its first frame follows the previous one's last.
  void add(const SegmentPtr& segment);
  // After the last segment, with the track's frame count, lead included.
  void end(std::size_t frames);
  // Once `work` has run everything that add() and end() gave it.
  std::vector<Colour> colours() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Maps raw channel levels to display levels (each 40...255); the colour pass passes the eight
// level and crest features of its column.
std::array<double, 3> seratoCurve(const std::array<double, 3>& raw,
                                  const std::optional<std::array<double, 8>>& features);

}  // namespace marovek
