#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace marovek {

using Bytes = std::vector<uint8_t>;

// One undecoded payload from a file's tags; the Serato readers interpret it.
struct RawTag {
  std::string id;
  std::string desc;
  Bytes data;

  bool operator==(const RawTag&) const = default;
};

}  // namespace marovek
