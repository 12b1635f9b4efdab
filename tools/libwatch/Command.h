#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace marovek {

// One datagram of the core on the watcher channel, read as a command.
struct Command {
  enum class Kind { Quit, Rows, Trace, Db, Focus, Click, Scroll, ScrollW, Other };
  Kind kind = Kind::Other;
  std::string area;  // rows, focus, scroll, scrollw; the value of db
  int64_t n = 0;     // trace count, scroll lines
  double x = 0, y = 0;

  // Nothing for bytes that are not UTF-8 text (dropped without refreshing the keep-alive).
  // "quit" is the whole datagram alone; anything not understood is Other (keep-alive only).
  static std::optional<Command> parse(std::string_view datagram);
};

}  // namespace marovek
