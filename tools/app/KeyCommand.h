// One command of the keystroke channel: a datagram's text as the core sends it ("down 12",
// "find abc", "tab", ...). Anything that is not exactly one of the forms is no command.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marovek::app {

struct KeyCommand {
  enum class Kind { Up, Down, Tab, Right, Left, Find, EndFind, Idam, Diag };

  // Presses per command at the most.
  static constexpr int MAX_PRESSES = 300;

  Kind kind = Kind::Tab;
  int times = 1;     // Up and Down: 1 ... MAX_PRESSES
  std::string text;  // Find: the search text, never empty

  bool operator==(const KeyCommand&) const = default;

  // The command a datagram carries: valid UTF-8, white space and line ends removed at both
  // ends, then the up/down form, the "find " form, the whole-text words, in that order.
  static std::optional<KeyCommand> parse(std::string_view datagram);
  // White space (Unicode's White_Space) and line ends removed at both ends of UTF-8 text.
  static std::string_view trim(std::string_view text);
  // The code points of valid UTF-8 text.
  static std::vector<char32_t> codePoints(std::string_view text);
};

}  // namespace marovek::app
