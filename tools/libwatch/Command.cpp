#include "tools/libwatch/Command.h"

#include <charconv>
#include <cstdlib>
#include <vector>

#include "platform/Text.h"

namespace marovek {

namespace {

// Words split at blanks only; tabs and line ends belong to the words.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// A decimal integer with an optional sign, whole word, within T.
template <typename T>
std::optional<T> integer(std::string_view w) {
  if (w.empty()) return std::nullopt;
  bool neg = w[0] == '-';
  if (w[0] == '+' || w[0] == '-') w.remove_prefix(1);
  if (w.empty() || w[0] < '0' || w[0] > '9') return std::nullopt;
  // Digits only; from_chars then checks the range (the sign handled here).
  std::string text = (neg ? "-" : "") + std::string(w);
  T v{};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// A decimal number, whole word (finite or not: the click checks its range itself).
std::optional<double> decimal(std::string_view w) {
  if (w.empty() || w.size() > 64) return std::nullopt;
  // strtod skips leading white space, which a word may hold (a tab) and must not pass.
  unsigned char c0 = static_cast<unsigned char>(w[0]);
  if (!(c0 == '+' || c0 == '-' || c0 == '.' || (c0 >= '0' && c0 <= '9') || c0 == 'n' ||
        c0 == 'N' || c0 == 'i' || c0 == 'I'))
    return std::nullopt;
  std::string text(w);
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<Command> Command::parse(std::string_view d) {
  if (sanitizeUtf8(d) != d) return std::nullopt;
  Command c;
  if (d == "quit") {
    c.kind = Kind::Quit;
    return c;
  }
  const auto w = words(d);
  if (w.empty()) return c;
  const std::string_view verb = w[0];
  if (verb == "rows" && w.size() == 2) {
    c.kind = Kind::Rows;
    c.area = w[1];
  } else if (verb == "trace" && w.size() == 2) {
    if (auto n = integer<int64_t>(w[1])) {
      c.kind = Kind::Trace;
      c.n = *n;
    }
  } else if (verb == "db" && w.size() == 2) {
    c.kind = Kind::Db;
    c.area = w[1];
  } else if (verb == "focus" && w.size() == 2) {
    c.kind = Kind::Focus;
    c.area = w[1];
  } else if (verb == "click" && w.size() == 3) {
    auto x = decimal(w[1]), y = decimal(w[2]);
    if (x && y) {
      c.kind = Kind::Click;
      c.x = *x;
      c.y = *y;
    }
  } else if ((verb == "scroll" || verb == "scrollw") && w.size() == 3) {
    if (auto n = integer<int32_t>(w[2])) {
      c.kind = verb == "scroll" ? Kind::Scroll : Kind::ScrollW;
      c.area = w[1];
      c.n = *n;
    }
  }
  return c;
}

}  // namespace marovek
