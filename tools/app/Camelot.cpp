/*
 * Reads a musical key in one of three notations and places it on the Camelot wheel. camelot trims
 * the text, then tries a Camelot number, an Open Key number and a note name in that order; the
 * first form that fits decides. The letter sets of the two number forms do not overlap, so a text
 * can match at most one of them.
 */
#include "tools/app/Camelot.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

namespace marovek::app {
namespace {

bool horizontalSpace(uint32_t c) {
  return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point that starts at `i`, with its length; a byte that starts no valid sequence
// reads as itself (never a space).
std::pair<uint32_t, size_t> decodeAt(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The top bits of the first byte give the length: 110 means two bytes, 1110 three and 11110
  // four. A stray continuation byte gets 0.
  size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len <= 1 || i + len > s.size()) return {b < 0x80 ? b : 0xFFFD, 1};
  // Keeps the payload bits of the first byte: 0x1F for two bytes, 0x0F for three, 0x07 for four.
  uint32_t c = b & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (cb & 0x3F);
  }
  return {c, len};
}

std::string_view trimHorizontal(std::string_view s) {
  // begin starts past end, so a text of nothing but spaces leaves them crossed and gives an empty
  // view.
  size_t begin = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    auto [c, len] = decodeAt(s, i);
    if (!horizontalSpace(c)) {
      begin = std::min(begin, i);
      end = i + len;
    }
    i += len;
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view();
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// One or two ASCII digits then one letter of `letters`: the number and the letter.
std::optional<std::pair<int, char>> numberLetter(std::string_view s, std::string_view letters) {
  if (s.size() < 2 || s.size() > 3) return std::nullopt;
  for (size_t i = 0; i + 1 < s.size(); ++i)
    if (!digit(s[i])) return std::nullopt;
  char letter = s.back();
  if (letters.find(letter) == std::string_view::npos) return std::nullopt;
  int n = 0;
  for (size_t i = 0; i + 1 < s.size(); ++i) n = n * 10 + (s[i] - '0');
  return std::pair{n, letter};
}

constexpr std::array<std::string_view, 12> NOTES{"C",  "C#", "D",  "D#", "E",  "F",
                                                 "F#", "G",  "G#", "A",  "A#", "B"};

}  // namespace

std::optional<CamelotKey> camelot(std::string_view text) {
  std::string_view s = trimHorizontal(text);
  if (auto c = numberLetter(s, "ABab"); c && c->first >= 1 && c->first <= 12)
    return CamelotKey{c->first, c->second == 'A' || c->second == 'a'};
  if (auto o = numberLetter(s, "dmDM"); o && o->first >= 1 && o->first <= 12) {
    // Open Key 1 sits at Camelot 8, and the rest follow round the wheel: 1 gives 7 + 1 = 8, 5
    // gives 12, 6 gives 1 and 12 gives 7.
    int n = (o->first < 6 ? o->first + 6 : o->first - 6) + 1;
    return CamelotKey{n, o->second == 'm' || o->second == 'M'};
  }
  // Note name: [A-G] [#b]? (m|min)?
  if (s.empty() || s[0] < 'A' || s[0] > 'G') return std::nullopt;
  std::string name(1, s[0]);
  size_t i = 1;
  if (i < s.size() && (s[i] == '#' || s[i] == 'b')) name += s[i++];
  std::string_view suffix = s.substr(i);
  if (!suffix.empty() && suffix != "m" && suffix != "min") return std::nullopt;
  bool minor = !suffix.empty();
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> FLATS{
      {{"Db", "C#"}, {"Eb", "D#"}, {"Gb", "F#"}, {"Ab", "G#"}, {"Bb", "A#"}}};
  // Flats are renamed to the sharps that NOTES holds. Spellings found in neither table, such as Cb
  // or E#, end up with no pitch and are refused.
  for (const auto& [flat, sharp] : FLATS)
    if (name == flat) name = sharp;
  int pc = -1;
  for (int k = 0; k < 12; ++k)
    if (NOTES[k] == name) pc = k;
  if (pc < 0) return std::nullopt;
  // Counts steps of a fifth from C, or from A for minor; the added 12 lifts a negative remainder.
  // Bbmin is pitch 10, so 7 * (10 - 9) = 7, then 7 - 5 + 1 gives 3 on the minor side. C major has
  // 0 steps and gives 8.
  int k = ((7 * (pc - (minor ? 9 : 0))) % 12 + 12) % 12;
  return CamelotKey{(k < 5 ? k + 7 : k - 5) + 1, minor};
}

}  // namespace marovek::app
