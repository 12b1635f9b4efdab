#pragma once

#include <array>
#include <cstdint>

namespace marovek {

// One hot cue as Serato stores it in the file.
struct Cue {
  int index = 0;
  int64_t position = 0;        // milliseconds
  std::array<int, 3> color{};  // red, green, blue

  bool operator==(const Cue&) const = default;
};

}  // namespace marovek
