#pragma once
// Marks a test to be run once more against the Release programs (label "release", see
// marovek_release_tests and tests/release.sh): a test that feeds a program bad input, as what the
// sanitized build answers the user's build must answer too. Put the mark after the test, in the
// same namespace:
//   TEST(MediaAttack, MissingModule...) { ... }
//   MAROVEK_RELEASE_TOO(MediaAttack, MissingModule...);
// For a TEST_P the mark takes every instantiation of the test. The mark names the test's class,
// so a mark whose test was renamed or removed does not compile.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace marovek::test {

// The marked tests as (suite, test) pairs, gathered at start-up; the test main reads them.
inline std::vector<std::pair<std::string, std::string>>& releaseMarks() {
  static std::vector<std::pair<std::string, std::string>> marks;
  return marks;
}

inline bool markForRelease(const char* suite, const char* name) {
  releaseMarks().emplace_back(suite, name);
  return true;
}

}  // namespace marovek::test

#define MAROVEK_RELEASE_TOO(Suite, Name)                                                       \
  static_assert(sizeof(GTEST_TEST_CLASS_NAME_(Suite, Name)) > 0, "no test " #Suite "." #Name); \
  [[maybe_unused]] static const bool marovek_release_too_##Suite##_##Name =                    \
      ::marovek::test::markForRelease(#Suite, #Name)
