// The main of every test executable. With MAROVEK_RELEASE_TESTS_ONLY set (tests/release.sh sets it
// when the tests are listed for the Release re-run) only the tests marked with MAROVEK_RELEASE_TOO
// are run or listed, of those a filter given names; an executable registered for that re-run
// without a marked test fails, so that the re-run cannot quietly lose its tests.
#include <gmock/gmock.h>
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/Release.h"

namespace {

// A marked test's instance: the test itself, or for a TEST_P "<prefix>/Suite" and "Name/<param>".
bool marked(const testing::TestInfo& test) {
  const std::string suite = test.test_suite_name(), name = test.name();
  for (const auto& [s, n] : marovek::test::releaseMarks()) {
    const bool suiteOk = suite == s || (suite.size() > s.size() &&
                                        suite.compare(suite.size() - s.size(), s.size(), s) == 0 &&
                                        suite[suite.size() - s.size() - 1] == '/');
    const bool nameOk = name == n || name.rfind(n + "/", 0) == 0;
    if (suiteOk && nameOk) return true;
  }
  return false;
}

// Whether a GoogleTest filter ("positive:patterns-negative:patterns") names the test.
bool named(const std::string& filter, const std::string& test) {
  const size_t dash = filter.find('-');
  auto any = [&](const std::string& patterns) {
    size_t from = 0;
    for (;;) {
      const size_t colon = patterns.find(':', from);
      const std::string p = patterns.substr(from, colon - from);
      if (!p.empty() && fnmatch(p.c_str(), test.c_str(), 0) == 0) return true;
      if (colon == std::string::npos) return false;
      from = colon + 1;
    }
  };
  const std::string positive = filter.substr(0, dash);
  if (!positive.empty() && !any(positive)) return false;
  return dash == std::string::npos || !any(filter.substr(dash + 1));
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  const char* only = std::getenv("MAROVEK_RELEASE_TESTS_ONLY");
  if (only && *only) {
    const std::string given = GTEST_FLAG_GET(filter);
    std::string filter;
    bool any = false;
    const auto& unit = *testing::UnitTest::GetInstance();
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
      const auto& suite = *unit.GetTestSuite(i);
      for (int j = 0; j < suite.total_test_count(); ++j) {
        const auto& test = *suite.GetTestInfo(j);
        const std::string full = std::string(test.test_suite_name()) + "." + test.name();
        if (!marked(test)) continue;
        any = true;
        if (named(given, full)) filter += (filter.empty() ? "" : ":") + full;
      }
    }
    if (!any) {
      std::fprintf(stderr,
                   "release: no test here is marked MAROVEK_RELEASE_TOO, yet the executable is "
                   "registered for the Release re-run\n");
      return 1;
    }
    GTEST_FLAG_SET(filter, filter.empty() ? "-*" : filter);
  }
  return RUN_ALL_TESTS();
}
