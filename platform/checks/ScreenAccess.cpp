#include "platform/checks/ScreenAccess.h"

#include <X11/Xlib.h>

#include <cstdint>

#include "platform/screen/ScreenCapture.h"

namespace marovek {

bool ScreenAccess::readable() {
  auto capture = ScreenCapture::open("", false);
  if (!capture) return false;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  uint64_t root = DefaultRootWindow(d);
  XCloseDisplay(d);
  // X errors are recorded process-wide: one of another connection (the input poster's, say)
  // can spoil a capture, so a refusal is believed only when it repeats.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto image = capture->capture(root, {0, 0, 1, 1});
    if (image && image->width == 1 && image->height == 1) return true;
  }
  return false;
}

}  // namespace marovek
