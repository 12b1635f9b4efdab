#pragma once
// A JSON text a test expects to be valid: a text that does not parse fails the test and gives null.
#include <gtest/gtest.h>

#include <string>

#include "shared/JS.h"

namespace marovek::test {

inline JS parseJs(const std::string& text) {
  auto v = JS::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : JS();
}

}  // namespace marovek::test
