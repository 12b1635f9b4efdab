/*
 * Checks where the support folder's path comes from and that the folder can be made.
 * Support::resolve follows the environment at each call, while Support::dir keeps its first answer
 * for the whole process, so nothing may call dir before the second test has set the variable.
 */
#include "shared/Support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace marovek {
namespace {

TEST(SupportTest, EnvironmentOverridesAndIsUsedUnchanged) {
  struct Case {
    const char* env;  // MAROVEK_SUPPORT_DIR, or null when absent
    std::string dir;
  } cases[] = {
      {nullptr, "/home/dj/Library/Application Support/MAROVEK Remote"},
      {"/tmp/support", "/tmp/support"},
      {"/tmp/support/", "/tmp/support/"},
      {"relative dir", "relative dir"},
      {"", ""},
  };
  ::setenv("HOME", "/home/dj", 1);
  for (const auto& c : cases) {
    // Absent and empty are different cases: an empty value is returned as it is, and only an
    // absent one leads to the path under HOME.
    if (c.env)
      ::setenv("MAROVEK_SUPPORT_DIR", c.env, 1);
    else
      ::unsetenv("MAROVEK_SUPPORT_DIR");
    EXPECT_EQ(Support::resolve(), c.dir) << (c.env ? c.env : "(absent)");
  }
}

TEST(SupportTest, DirIsFixedOnFirstUseAndCreateMakesIt) {
  char tmpl[] = "/tmp/support-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  // Neither "a" nor "b" exists yet, so create has to make the parent folder too.
  std::string target = std::string(tmpl) + "/a/b";
  ::setenv("MAROVEK_SUPPORT_DIR", target.c_str(), 1);
  EXPECT_EQ(Support::dir(), target);
  ::setenv("MAROVEK_SUPPORT_DIR", "/elsewhere", 1);
  EXPECT_EQ(Support::dir(), target);

  std::error_code ec;
  EXPECT_TRUE(Support::create(&ec)) << ec.message();
  EXPECT_TRUE(std::filesystem::is_directory(target));
  EXPECT_TRUE(Support::create());  // already there
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace marovek
