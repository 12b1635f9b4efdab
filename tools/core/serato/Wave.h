#pragma once

#include <cstdint>
#include <vector>

namespace marovek {

// A deck's colour waveform as the phone receives it; built by the track load.
struct Wave {
  struct Mark {
    int c = 0;  // column
    double s = 0;
    double k = 0;
    bool operator==(const Mark&) const = default;
  };

  int id = 0;    // fileId of the file it was built for
  int rate = 0;  // columns per second of track time
  int cols = 0;
  std::vector<uint8_t> data;  // 4 bytes per column
  std::vector<uint8_t> lr;    // left and right levels, 2 bytes per column
  std::vector<Mark> tr;

  bool operator==(const Wave&) const = default;
};

}  // namespace marovek
