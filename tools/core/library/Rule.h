#pragma once
// One rule of a smart crate and its test on a track.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tools/core/library/DBTrack.h"

namespace marovek::Library {

struct Rule {
  std::string c;                 // "trft": condition name, such as "cond_con_str"
  uint32_t k = 0;                // "urkt": field number
  uint32_t n = 0;                // "urpt": number value
  std::optional<std::string> s;  // "trpt" / "trtt": text value

  bool operator==(const Rule&) const = default;
};

using RulePredicate = std::function<bool(const DBTrack&)>;

// The rule's test, or nothing when its field or condition is not supported.
std::optional<RulePredicate> ruleTest(const Rule& rule);

// The whole-number value of a numeric text: spaces and tabs trimmed, the longest prefix of
// "0123456789.+-eE" read as a decimal number and rounded half away from zero.
std::optional<double> wholeNumber(std::optional<std::string_view> text);

// Seconds since 1970 of a "month/day/year" text, or nothing when it is not one. A year below
// 100 counts from 2000.
std::optional<int64_t> ruleDate(std::string_view value);

}  // namespace marovek::Library
