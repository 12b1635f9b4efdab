#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/checks/DisplayInput.h"
#include "platform/checks/ScreenAccess.h"
#include "tools/app/Permissions.h"

namespace marovek::app {
namespace {

bool soon(const std::function<bool()>& check) {
  for (int i = 0; i < 50; ++i) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Restores one environment variable when it goes.
struct EnvVar {
  std::string name;
  std::optional<std::string> saved;
  explicit EnvVar(std::string n) : name(std::move(n)) {
    if (const char* v = getenv(name.c_str())) saved = v;
  }
  ~EnvVar() {
    if (saved) setenv(name.c_str(), saved->c_str(), 1);
    else unsetenv(name.c_str());
  }
};

// The display flags follow DISPLAY: the test's own X server takes input and shows its screen;
// without a display neither holds, and the start-up check sends the user to Accessibility.
TEST(PermissionsSystem, DisplayFlagsFollowDisplay) {
  ASSERT_TRUE(getenv("DISPLAY"));
  EnvVar display("DISPLAY");
  // The set-up window re-reads every second: what counts is that the flags come true.
  EXPECT_TRUE(soon([] { return DisplayInput::available(); }));
  EXPECT_TRUE(soon([] { return ScreenAccess::readable(); }));
  EXPECT_TRUE(soon([] { return Permissions::lostStep() == std::nullopt; }));
  setenv("DISPLAY", ":93571", 1);
  EXPECT_FALSE(DisplayInput::available());
  EXPECT_FALSE(ScreenAccess::readable());
  EXPECT_EQ(Permissions::lostStep(), SetupStep::accessibility);
  unsetenv("DISPLAY");
  EXPECT_FALSE(DisplayInput::available());
  EXPECT_FALSE(ScreenAccess::readable());
}

// Automation follows the JACK server: the test's own answers; a server that is not running
// is not started by the check.
TEST(PermissionsSystem, AutomationFollowsJack) {
  ASSERT_TRUE(getenv("JACK_DEFAULT_SERVER"));
  EnvVar server("JACK_DEFAULT_SERVER");
  EXPECT_TRUE(Permissions::automationGranted());
  setenv("JACK_DEFAULT_SERVER", "marovek-no-such-server", 1);
  EXPECT_FALSE(Permissions::automationGranted());
  EXPECT_FALSE(Permissions::automationGranted());  // still none: nothing was started
}

}  // namespace
}  // namespace marovek::app
