#pragma once

#include <stdlib.h>

#include <memory>

#include "platform/Queue.h"

namespace marovek::dnssd {

// Where the calls to the DNS-SD daemon run. Avahi's compatibility library makes each of them a
// round trip over D-Bus (several for a new operation) and waits for the answer on the calling
// thread, seconds when the daemon is busy and up to D-Bus's own time-out when it is stuck: so
// they run in order on this queue, never on a caller's. It lives until the process ends, so
// that an exit never waits for a call the daemon leaves unanswered.
inline Queue& daemonQueue() {
  static auto* queue = [] {
    // The compatibility library prints a warning on first use unless told not to. Told here,
    // on the first caller's thread before the queue's own runs, so that the environment is
    // never changed while the daemon's calls read it.
    ::setenv("AVAHI_COMPAT_NOWARN", "1", 0);
    return new std::shared_ptr<Queue>(Queue::serial("dnssd"));
  }();
  return **queue;
}

}  // namespace marovek::dnssd
