/*
 * Tests how FirstRun::decide combines the stored "setupDone" flag with a callback that may name a
 * lost step, and what it leaves in "setupStep".
 */
#include "tools/app/FirstRun.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

namespace marovek::app {
namespace {

// With the flag absent or false the answer is yes and the step stays 7. With it set, a lost step 3
// gives yes and stores 3; nothing lost gives no and leaves 7.
TEST(FirstRun, Table) {
  char tmpl[] = "/tmp/firstrun_XXXXXX";
  std::string home = ::mkdtemp(tmpl);
  std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home.c_str(), 1);
  Preferences defaults("com.marovek.helper");
  struct Case {
    std::optional<bool> done;
    std::optional<int> lost;
    bool opens;
    int64_t stepAfter;  // "setupStep" was 7 before
  };
  for (Case c : {Case{std::nullopt, 1, true, 7}, Case{false, 3, true, 7}, Case{true, 1, true, 1},
                 Case{true, 3, true, 3}, Case{true, std::nullopt, false, 7}}) {
    // Rewritten for each case, so a step stored by the previous one cannot leak in.
    Preferences::Dict root{{"setupStep", {int64_t(7)}}};
    if (c.done) root.push_back({"setupDone", {*c.done}});
    ASSERT_TRUE(defaults.write(root));
    int asked = 0;
    bool opens = FirstRun::decide(defaults, [&] {
      ++asked;
      return c.lost;
    });
    EXPECT_EQ(opens, c.opens);
    EXPECT_EQ(asked, c.done.value_or(false) ? 1 : 0);  // not asked before set-up is done
    EXPECT_EQ(defaults.value("setupStep"), Preferences::Value{c.stepAfter});
  }
  ::setenv("HOME", oldHome.c_str(), 1);
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace marovek::app
