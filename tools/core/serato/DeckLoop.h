#pragma once

#include <string>

namespace marovek {

// A saved loop of a deck: from the file, or learned from Serato's loop labels.
struct DeckLoop {
  int index = 0;     // saved-loop slot, 0...7
  double start = 0;  // ms of track time
  double end = 0;    // ms of track time
  std::string name;  // "" for loops learned from Serato

  bool operator==(const DeckLoop&) const = default;
};

}  // namespace marovek
