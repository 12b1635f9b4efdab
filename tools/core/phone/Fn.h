#pragma once

#include <string>

namespace marovek {

// One function a controller binding may name: its id, the binding editor's group and label,
// and its kind ("shift", "tap", "hold", "keys", "grid" or "knob").
struct Fn {
  std::string id;
  std::string group;
  std::string label;
  std::string kind;
};

}  // namespace marovek
