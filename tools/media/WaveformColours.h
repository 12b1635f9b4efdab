#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace marovek {

// One waveform column's colour; 0, 0, 0 for a colourless column, otherwise each in 40...255.
using Colour = std::array<uint8_t, 3>;

// Colours of the columns of interleaved stereo 16-bit audio: bass red, mids green, highs blue,
// after the response curves and level correction of the DJ program's own waveform. `leadFrames`
// frames of silence are taken to stand in front of `pcm` without being stored. Empty when there
// is no column or the FFT cannot be set up. Safe on any number of threads.
std::vector<Colour> seratoWaveColors(std::span<const int16_t> pcm, double rate = 44100.0,
                                     double colsPerSec = 125.0, std::size_t leadFrames = 0);

// Maps raw channel levels to display levels (each 40...255); the colour pass passes the eight
// level and crest features of its column.
std::array<double, 3> seratoCurve(const std::array<double, 3>& raw,
                                  const std::optional<std::array<double, 8>>& features);

}  // namespace marovek
