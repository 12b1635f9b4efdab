#pragma once

namespace marovek {

// Whether the screen of the X display named by DISPLAY can be read: a capture of one pixel of
// the root window works.
struct ScreenAccess {
  static bool readable();
};

}  // namespace marovek
