/*
 * Turns the text of one datagram into a KeyCommand, or into nothing when no form fits exactly.
 * parse() checks the encoding, trims, then tries the forms in turn; upDown() handles the one form
 * with a number. The functions keep no state, and codePoints() serves callers that type the text
 * character by character.
 */
#include "tools/app/KeyCommand.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

#include "platform/Text.h"

namespace marovek::app {

namespace {

bool whiteSpace(char32_t c) {
  // U+0009 to U+000D takes in the line ends, so one set serves for both. U+200A counts, while the
  // zero-width U+200B does not.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::optional<KeyCommand> upDown(std::string_view text) {
  std::vector<std::string_view> pieces;
  // Only the plain space separates, and runs of it leave no empty pieces: "down   12" gives two
  // pieces, but a tab between them leaves one and the form fails.
  for (size_t i = 0; i < text.size();) {
    size_t j = text.find(' ', i);
    if (j == std::string_view::npos) j = text.size();
    if (j > i) pieces.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  if (pieces.size() != 2 || (pieces[0] != "up" && pieces[0] != "down")) return std::nullopt;
  std::string_view n = pieces[1];
  // An optional sign, then decimal digits, the whole piece, within 64 bits.
  bool negative = false;
  if (!n.empty() && (n[0] == '+' || n[0] == '-')) {
    negative = n[0] == '-';
    n.remove_prefix(1);
  }
  if (n.empty() || n[0] == '+' || n[0] == '-') return std::nullopt;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), magnitude);
  if (ec != std::errc() || end != n.data() + n.size()) return std::nullopt;
  // The limits are those of a signed 64-bit number, whose negative side reaches one further:
  // 9223372036854775808 passes only with a minus sign.
  if (magnitude > (negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1)) return std::nullopt;
  KeyCommand c;
  c.kind = pieces[0] == "up" ? KeyCommand::Kind::Up : KeyCommand::Kind::Down;
  // Out-of-range counts are clamped, not refused: -5 and 0 give 1, 12 stays 12, 1000 gives 300.
  c.times = negative || magnitude <= 1
                ? 1
                : static_cast<int>(std::min<uint64_t>(magnitude, KeyCommand::MAX_PRESSES));
  return c;
}

}  // namespace

std::string_view KeyCommand::trim(std::string_view text) { return trimUtf8(text, whiteSpace); }

std::vector<char32_t> KeyCommand::codePoints(std::string_view text) {
  std::vector<char32_t> out;
  // utf8At reports the length of each character in `len`, which moves the index on.
  for (size_t i = 0, len = 0; i < text.size(); i += len) out.push_back(utf8At(text, i, len));
  return out;
}

std::optional<KeyCommand> KeyCommand::parse(std::string_view datagram) {
  if (datagram.empty() || !isValidUtf8(datagram)) return std::nullopt;
  std::string_view text = trim(datagram);
  if (text.empty()) return std::nullopt;
  if (auto c = upDown(text)) return c;
  // Trimming has already turned a bare "find " into "find", which matches nothing, so the search
  // text cannot be empty. Further leading spaces are kept: "find  abc" searches for " abc".
  if (text.starts_with("find ")) return KeyCommand{Kind::Find, 1, std::string(text.substr(5))};
  static constexpr std::pair<std::string_view, Kind> WORDS[] = {
      {"tab", Kind::Tab},         {"right", Kind::Right}, {"left", Kind::Left},
      {"endfind", Kind::EndFind}, {"idam", Kind::Idam},   {"diag", Kind::Diag}};
  for (const auto& [word, kind] : WORDS)
    if (text == word) return KeyCommand{kind, 1, {}};
  return std::nullopt;
}

}  // namespace marovek::app
