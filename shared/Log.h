#pragma once

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

namespace marovek {

// The log line: local time as "h:mm:ss a" (en_US, 12-hour clock, e.g. "9:05:07 PM"), one
// space, the text, a line feed. Lines from any thread are written whole, one at a time.
class Log {
 public:
  // Writes one line to standard output.
  static void line(std::string_view text);
  // Writes one line to out (the same lock serialises every sink).
  static void line(std::FILE* out, std::string_view text);

  // The current local time in the log format.
  static std::string time();
  // A broken-down time in the log format; independent of installed locales.
  static std::string time(const std::tm& local);
};

}  // namespace marovek
