/*
 * Checks the setup step arithmetic and a Permissions object that reads its flags through injected
 * functions, so nothing depends on the real system grants. A test flips a bool in Flags, moves the
 * virtual clock and looks at what the object took over or announced. Instruction panes are caught
 * through a static hook.
 */
#include "tools/app/Permissions.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/Queue.h"
#include "platform/VirtualClock.h"

namespace marovek::app {
namespace {

using namespace std::chrono_literals;

// The ends hold: back from 0 stays 0 and next from 6 stays 6. A raw number outside 0 to 6 has no
// step and moves as if from 0.
TEST(SetupSteps, RawValuesAndNavigation) {
  struct Case {
    int64_t raw;
    std::optional<SetupStep> step;
    int64_t next, back;
  } cases[] = {
      {0, SetupStep::welcome, 1, 0},     {1, SetupStep::accessibility, 2, 0},
      {2, SetupStep::automation, 3, 1},  {3, SetupStep::screen, 4, 2},
      {4, SetupStep::serato, 5, 3},      {5, SetupStep::devices, 6, 4},
      {6, SetupStep::done, 6, 5},        {7, std::nullopt, 1, 0},
      {9, std::nullopt, 1, 0},           {-1, std::nullopt, 1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SetupSteps::from(c.raw), c.step) << c.raw;
    EXPECT_EQ(SetupSteps::next(c.raw), c.next) << c.raw;
    EXPECT_EQ(SetupSteps::back(c.raw), c.back) << c.raw;
  }
}

// The closures from `checks` hold `this`, so a Flags must stay in place as long as the object that
// reads it. `calls` counts accessibility reads only, one for each refresh.
struct Flags {
  bool accessibility = true, screen = true, automation = true, login = false;
  int calls = 0;
  Permissions::Checks checks() {
    return {[this] { ++calls; return accessibility; }, [this] { return screen; },
            [this] { return automation; }, [this] { return login; },
            [this](bool on) { login = on; }};
  }
};

// Accessibility comes first when both are missing.
TEST(Permissions, LostStep) {
  struct Case {
    bool accessibility, screen;
    std::optional<SetupStep> step;
  } cases[] = {
      {true, true, std::nullopt},
      {true, false, SetupStep::screen},
      {false, true, SetupStep::accessibility},
      {false, false, SetupStep::accessibility},
  };
  for (const Case& c : cases) {
    Flags f;
    f.accessibility = c.accessibility;
    f.screen = c.screen;
    EXPECT_EQ(Permissions::lostStep(f.checks()), c.step);
  }
}

// Flags are read at construction and then every second, and only a change is told; the login
// switch writes and re-reads.
TEST(Permissions, RefreshEverySecondAndLogin) {
  VirtualClock clock;
  Flags f;
  f.accessibility = false;
  int heard = 0;
  {
    Permissions p(f.checks());
    // Set after construction, so the first read is not heard.
    p.changed = [&] { ++heard; };
    EXPECT_FALSE(p.accessibility);
    EXPECT_TRUE(p.screen);
    EXPECT_EQ(f.calls, 1);
    f.accessibility = true;
    clock.advance(999ms);
    EXPECT_FALSE(p.accessibility);
    clock.advance(1ms);
    EXPECT_TRUE(p.accessibility);
    clock.advance(3s);
    // One read at construction, one at the first second, three in the next 3 s.
    EXPECT_EQ(f.calls, 5);
    EXPECT_EQ(heard, 1);  // four refreshes, one change
    p.setLogin(true);
    EXPECT_TRUE(p.login);
    p.setLogin(false);
    EXPECT_FALSE(p.login);
    EXPECT_EQ(heard, 3);
  }
  int calls = f.calls;
  clock.advance(5s);  // a released object is not refreshed any more
  EXPECT_EQ(f.calls, calls);
}

// The instructions for Automation show 3 s after the request only when JACK still does not
// answer; screen instructions only when the screen cannot be read.
TEST(Permissions, AskShowsInstructionsWhenStillMissing) {
  VirtualClock clock;
  std::vector<std::string> panes;
  // The hook is static and the lambda refers to the local `panes`, so it has to be cleared before
  // the test ends.
  Permissions::paneShown() = [&](const std::string& anchor, const std::string& text) {
    panes.push_back(anchor);
    EXPECT_FALSE(text.empty());
  };
  Flags f;
  Permissions p(f.checks());
  p.askAutomation();
  clock.advance(3s);
  EXPECT_TRUE(panes.empty());
  f.automation = false;
  p.askAutomation();
  clock.advance(2s);
  EXPECT_TRUE(panes.empty());
  clock.advance(1s);
  EXPECT_EQ(panes, std::vector<std::string>{"Privacy_Automation"});
  p.askScreen();
  EXPECT_EQ(panes.size(), 1u);
  f.screen = false;
  p.askScreen();
  // Accessibility is still true in the flags, yet its pane shows: this request has no such
  // condition.
  p.askAccessibility();
  EXPECT_EQ(panes, (std::vector<std::string>{"Privacy_Automation", "Privacy_ScreenCapture",
                                             "Privacy_Accessibility"}));
  Permissions::paneShown() = nullptr;
}

}  // namespace
}  // namespace marovek::app
