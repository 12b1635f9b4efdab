#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "shared/JS.h"

namespace marovek {

// Waveform columns per second of audio.
inline constexpr int WF_RATE = 125;

// An onset: its column, strength in (0, 1] and bass rise in [0, 1].
struct Transient {
  int c = 0;
  double s = 0;
  double k = 0;
};

// The colour waveform of a track: `data` holds height, red/2, green/2, blue/2 per column (all
// below 128, fit for 7-bit messages), `lr` the left and right heights per column.
struct Waveform {
  int cols = 0;
  std::vector<uint8_t> data;
  std::vector<uint8_t> lr;
  std::vector<Transient> tr;
};

// Decodes the file to 44.1 kHz stereo, puts an MP3's lead in front as silence and builds the
// columns. Fails as decodePCM fails. Safe on any number of threads.
Waveform computeWaveform(const std::string& path);

// The media program's "waveform" result of a file: {"rate", "cols", "data", "lr"} with the
// two byte arrays in base64; the transients stay in the core.
JS waveformJSON(const std::string& path);

// The columns of interleaved 44.1 kHz stereo audio with `leadFrames` silent frames in front.
Waveform buildWaveform(std::span<const int16_t> pcm, std::size_t leadFrames);

// buildWaveform over audio that arrives in order, in pieces of any size, while the decoder is
// still running: the columns are worked out as the audio comes, on the analysis's threads,
// and only the audio that later columns still need is kept. The result is buildWaveform's on
// the whole.
class WaveformBuilder {
 public:
  explicit WaveformBuilder(std::size_t leadFrames);
  ~WaveformBuilder();
  WaveformBuilder(const WaveformBuilder&) = delete;
  WaveformBuilder& operator=(const WaveformBuilder&) = delete;

  // The next samples; may wait while the analysis is far behind.
  void add(std::span<const int16_t> samples);
  // After the last samples; the transients are left out when not asked for.
  Waveform finish(bool withTransients = true);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace marovek
