#pragma once
// One entry of the crate panel as Serato's files describe it.
#include <string>

namespace marovek::Library {

struct FileCrate {
  std::string id;    // file name without ".crate"; "smart:" + name for a smart crate
  std::string name;  // last "%%" component of the id, unescaped
  int depth = 0;     // 0 at top level, one more per level below
  bool smart = false;

  bool operator==(const FileCrate&) const = default;
};

}  // namespace marovek::Library
