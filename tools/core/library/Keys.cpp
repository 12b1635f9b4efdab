#include "tools/core/library/Keys.h"

namespace marovek::Library {

// The patterns of key notation ("^(\d{1,2})([AB])$", "min$", ...) are matched by hand here:
// the track sort ranks every key of a list, and compiling a regular expression per key would
// dominate it. Only ASCII digits count as digits, so digits of other scripts stay unrecognised.

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "$" also matches before one line terminator at the very end, as ICU's does.
size_t terminatorLength(std::string_view s) {
  static constexpr std::string_view kLong[] = {"\r\n", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};
  for (std::string_view t : kLong)
    if (s.size() >= t.size() && s.substr(s.size() - t.size()) == t) return t.size();
  if (!s.empty() && s.back() >= '\n' && s.back() <= '\r') return 1;  // LF, VT, FF, CR
  return 0;
}

std::string_view body(std::string_view s) { return s.substr(0, s.size() - terminatorLength(s)); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// "^(\d{1,2})(X)$" where X is one of the letters (either case): the number and the letter.
bool codeForm(std::string_view text, std::string_view letters, int& num, char& letter) {
  const std::string_view s = body(text);
  const size_t n = s.size();
  if (n < 2 || n > 3) return false;
  for (size_t i = 0; i + 1 < n; ++i)
    if (!isDigit(s[i])) return false;
  const char l = lower(s[n - 1]);
  if (letters.find(l) == std::string_view::npos) return false;
  num = (n == 3) ? (s[0] - '0') * 10 + (s[1] - '0') : s[0] - '0';
  letter = l;
  return true;
}

bool endsWithNoCase(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  const std::string_view tail = s.substr(s.size() - suffix.size());
  for (size_t i = 0; i < suffix.size(); ++i)
    if (lower(tail[i]) != suffix[i]) return false;
  return true;
}

// A final "min" becomes "m"; then a final "maj" is removed.
std::string minMaj(std::string_view s) {
  const size_t term = terminatorLength(s);
  const std::string_view body = s.substr(0, s.size() - term);
  std::string r;
  if (endsWithNoCase(body, "min")) {
    r.assign(body.substr(0, body.size() - 3));
    r.push_back('m');
  } else {
    r.assign(body);
  }
  if (endsWithNoCase(r, "maj")) r.resize(r.size() - 3);
  r.append(s.substr(s.size() - term));
  return r;
}

std::string_view lookup(std::string_view s) {
  const auto& table = CAMELOT();
  const auto it = table.find(s);
  return it == table.end() ? s : std::string_view(it->second);
}

}  // namespace

const std::map<std::string, std::string, std::less<>>& CAMELOT() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"Abm", "1A"}, {"G#m", "1A"},  {"B", "1B"},    {"Ebm", "2A"}, {"D#m", "2A"},  {"F#", "2B"},
      {"Gb", "2B"},  {"Bbm", "3A"},  {"A#m", "3A"},  {"Db", "3B"},  {"C#", "3B"},   {"Fm", "4A"},
      {"Ab", "4B"},  {"G#", "4B"},   {"Cm", "5A"},   {"Eb", "5B"},  {"D#", "5B"},   {"Gm", "6A"},
      {"Bb", "6B"},  {"A#", "6B"},   {"Dm", "7A"},   {"F", "7B"},   {"Am", "8A"},   {"C", "8B"},
      {"Em", "9A"},  {"G", "9B"},    {"Bm", "10A"},  {"D", "10B"},  {"F#m", "11A"}, {"Gbm", "11A"},
      {"A", "11B"},  {"Dbm", "12A"}, {"C#m", "12A"}, {"E", "12B"},
  };
  return table;
}

std::string camelotKey(std::optional<std::string_view> key) {
  const std::string_view s = trim(key.value_or(std::string_view()));
  int num = 0;
  char letter = 0;
  if (codeForm(s, "dm", num, letter))
    return std::to_string((num + 6) % 12 + 1) + (letter == 'm' ? "A" : "B");
  const std::string_view code = lookup(s);
  if (codeForm(code, "ab", num, letter)) {
    std::string r(body(code));
    r.back() = char(letter - 'a' + 'A');  // the groups only: a line terminator is dropped
    return r;
  }
  return std::string(s);
}

double camelotRank(std::optional<std::string_view> key) {
  const std::string_view s = trim(key.value_or(std::string_view()));
  const std::string m = minMaj(s);
  int num = 0;
  char letter = 0;
  if (!codeForm(lookup(m), "ab", num, letter)) return 99;
  return num + (letter == 'b' ? 0.5 : 0.0);
}

std::string serKey(std::string_view key) {
  const std::string_view s = trim(key);
  int num = 0;
  char letter = 0;
  if (codeForm(s, "ab", num, letter)) {
    std::string r(s);
    for (char& ch : r)
      if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
    return r;
  }
  const std::string m = minMaj(s);
  const auto& table = CAMELOT();
  const auto it = table.find(m);
  return it == table.end() ? std::string(s) : it->second;
}

}  // namespace marovek::Library
