#pragma once

namespace marovek {

// Whether the X display named by DISPLAY takes synthetic input (the XTest extension): what
// pressing keys in Serato and clicking in its window need. A question only: it posts nothing.
struct DisplayInput {
  static bool available();
};

}  // namespace marovek
