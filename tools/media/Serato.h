#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "tools/media/Cue.h"
#include "tools/media/Grid.h"
#include "tools/media/Loop.h"
#include "tools/media/Tags.h"

namespace marovek {

// Readers of Serato's cue, loop and beat-grid payloads. Stateless, so safe on any thread;
// damaged payloads give empty lists or no grid, never an error.
struct Serato {
  static std::pair<std::vector<Cue>, std::vector<Loop>> markers(const Tags& tags);
  static std::optional<Bytes> unwrap(const Bytes& data);
  static std::vector<Cue> parse(const Bytes& block, std::vector<Loop>& loops);

  static std::optional<Grid> grid(const Tags& tags);
  static std::optional<Grid> tempoMap(const Tags& tags);
  static std::optional<Grid> beatGridMarkers(const Tags& tags);
  static std::optional<Grid> readTempoMap(const Bytes& block);
  static std::optional<Grid> readBeatGrid(const Bytes& block);

 private:
  static std::optional<Bytes> dec64(const Bytes& text);
};

}  // namespace marovek
