// Small file reads of the app's system checks and reports.
#pragma once

#include <string>

#include "shared/WholeFile.h"

namespace marovek::app {

// The whole file; empty when it cannot be read whole. A pipe or a huge file in its place holds
// nothing up.
inline std::string readWhole(const std::string& path) {
  WholeFile file = WholeFile::read(path, 16u << 20);
  return file.got == WholeFile::Got::bytes ? std::move(file.bytes) : std::string();
}

}  // namespace marovek::app
