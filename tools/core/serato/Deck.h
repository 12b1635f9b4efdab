#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace marovek {

// Number of decks the core models; deck numbers run 0...3 everywhere in the core.
inline constexpr int DECKS = 4;

// A deck's waveform; built by the track load.
struct Wave;

// What the core knows of one of Serato's decks. Only the fields read so far are here; the
// session and track-load work adds the rest. Main queue only.
class Deck {
 public:
  std::string title;
  std::string artist;
  std::string file;  // absolute path of the loaded file, empty without one
  double play = 0;   // 1 playing, 0 stopped
  double bpm = 0;
  std::string tagKey;  // the key the file's tags give
  std::shared_ptr<const Wave> wf;
  std::optional<std::vector<double>> fxAssign;  // effect unit k's slot flags, on deck k
  double histSecs = 0;
  bool histDone = false;
};

}  // namespace marovek
