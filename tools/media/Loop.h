#pragma once

#include <cstdint>
#include <string>

namespace marovek {

// One saved loop as Serato stores it in the file.
struct Loop {
  int index = 0;
  int64_t start = 0;  // milliseconds
  int64_t end = 0;    // milliseconds
  std::string name;

  bool operator==(const Loop&) const = default;
};

}  // namespace marovek
