/*
 * Keeps the latest X error code in one process-wide atomic; nothing here resets it, so clear it
 * before the requests to be checked.
 */
#include "platform/screen/XErrors.h"

#include <X11/Xlib.h>

#include <mutex>

namespace marovek::xerrors {

namespace {
std::atomic<int> lastError{0};

int record(Display*, XErrorEvent* e) {
  lastError.store(e->error_code);
  return 0;
}
}  // namespace

std::atomic<int>& last() { return lastError; }

void install() {
  static std::once_flag once;
  std::call_once(once, [] { XSetErrorHandler(record); });
}

}  // namespace marovek::xerrors
