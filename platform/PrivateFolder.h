#pragma once

#include <string>

namespace marovek {

// Makes a folder and any missing parents, each one it makes readable by this user alone
// (0700); folders already there keep their mode. True when the folder is there afterwards.
struct PrivateFolder {
  static bool make(const std::string& path);
};

}  // namespace marovek
