// Musical key texts as they reach the app (Camelot "8A", Open Key "1m", note names "Bbmin")
// turned into one position on the Camelot wheel.
#pragma once

#include <optional>
#include <string_view>

namespace marovek::app {

struct CamelotKey {
  int n = 0;           // 1…12
  bool minor = false;  // the A side of the wheel
  bool operator==(const CamelotKey&) const = default;
};

// Absent when the text is no recognised key. Leading and trailing horizontal white space
// (Unicode Zs and tab, never line breaks) is ignored; numbers are ASCII digits only.
std::optional<CamelotKey> camelot(std::string_view text);

}  // namespace marovek::app
