#pragma once
// The navigator fuzz targets' core: one per process, on a virtual clock, silent, with Serato's
// preferences empty.
#include <memory>
#include <string_view>

#include "platform/VirtualClock.h"
#include "tools/core/Core.h"
#include "tools/core/library/Prefs.h"

namespace marovek {

inline VirtualClock& fuzzClock() {
  static VirtualClock clock(1.7e12);
  return clock;
}

inline Core& fuzzCore() {
  fuzzClock();  // in force before the core starts its timers
  static std::shared_ptr<Core> core = [] {
    Library::prefOverride() = std::map<std::string, std::string, std::less<>>{};
    auto c = Core::create("fuzz", false, false);
    c->log = [](std::string_view) {};
    return c;
  }();
  return *core;
}

}  // namespace marovek
