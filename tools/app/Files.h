// Small file reads of the app's system checks and reports.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace marovek::app {

// The whole file; empty when it cannot be read.
inline std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace marovek::app
