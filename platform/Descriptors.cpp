/*
 * Lifts the soft limit to the hard one, which needs no privilege, and returns 0 when the limits
 * cannot be read.
 */
#include "platform/Descriptors.h"

#include <sys/resource.h>

namespace marovek {

size_t raiseDescriptorLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  if (r.rlim_cur < r.rlim_max) {
    rlimit raised = r;
    raised.rlim_cur = r.rlim_max;
    // r changes only on success, so a refused raise reports the old limit.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
  }
  return static_cast<size_t>(r.rlim_cur);
}

}  // namespace marovek
