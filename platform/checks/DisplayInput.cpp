#include "platform/checks/DisplayInput.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace marovek {

bool DisplayInput::available() {
  // A connection of its own, without the poster's thread.
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  int event, error, major, minor;
  bool ok = XTestQueryExtension(d, &event, &error, &major, &minor);
  XCloseDisplay(d);
  return ok;
}

}  // namespace marovek
