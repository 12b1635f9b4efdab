// The window tests' offscreen application and loop server, for the feature views' tests.
#pragma once

#include <chrono>
#include <functional>

#include "tests/tools/app/windows/WindowTest.h"

namespace marovek::app {

// A base to list first in a fixture: the application exists before any widget member.
struct WithQtApp {
  WithQtApp() { testApp(); }
};

// Serves Qt's events and the platform's main queue until `done` holds or `limit` has passed.
inline bool pump(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return settle(done, limit);
}

}  // namespace marovek::app
