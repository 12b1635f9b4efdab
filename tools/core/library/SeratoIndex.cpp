// Reading sort terms out of the SQL of Serato's list indexes. The SQL comes from the file, so
// only terms of a narrow, fully understood form are taken, and they are written back from what
// was parsed, never copied.
#include <algorithm>

#include "tools/core/library/SeratoDB.h"

namespace marovek {

namespace {

bool wordChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}
bool letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool blank(char c) { return c == ' ' || c == '\t'; }
bool white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

// Pieces between commas, empty ones dropped.
std::vector<std::string_view> pieces(std::string_view s) {
  std::vector<std::string_view> out;
  size_t from = 0;
  while (from <= s.size()) {
    const size_t comma = std::min(s.find(',', from), s.size());
    if (comma > from) out.push_back(s.substr(from, comma - from));
    from = comma + 1;
  }
  return out;
}

std::string_view trim(std::string_view s, bool (*strip)(char)) {
  while (!s.empty() && strip(s.front())) s.remove_prefix(1);
  while (!s.empty() && strip(s.back())) s.remove_suffix(1);
  return s;
}

// A bare name: a letter, then letters, digits and underscores.
size_t bareName(std::string_view s) {
  if (s.empty() || !letter(s[0])) return 0;
  size_t n = 1;
  while (n < s.size() && wordChar(s[n])) ++n;
  return n;
}

}  // namespace

std::vector<SeratoDB::SortTerm> SeratoDB::sortTerms(std::string_view sql) {
  std::vector<SortTerm> out;
  const size_t open = sql.find('(');
  const size_t close = open == std::string_view::npos ? open : sql.find(')', open);
  const std::string_view inner =
      close == std::string_view::npos ? std::string_view("list_order ASC")
                                      : sql.substr(open + 1, close - open - 1);
  for (std::string_view p : pieces(inner)) {
    p = trim(p, blank);
    size_t w = 0;
    while (w < p.size() && wordChar(p[w])) ++w;
    if (w == 0) continue;
    SortTerm t{std::string(p.substr(0, w)), false};
    if (w < p.size()) {
      // Exactly one blank, then ASC or DESC in any case.
      const std::string dir = upper(p.substr(w + 1));
      if (p[w] != ' ' || (dir != "ASC" && dir != "DESC")) continue;
      t.desc = dir == "DESC";
    }
    out.push_back(std::move(t));
  }
  // Nothing usable: the list's own order.
  if (out.empty()) out.push_back({"list_order", false});
  return out;
}

std::optional<SeratoDB::OrderTerm> SeratoDB::orderTerm(std::string_view p) {
  OrderTerm t;
  size_t at = 0;
  if (!p.empty() && p[0] == '"') {
    // Exactly one double-quoted identifier, inner quotes doubled.
    for (at = 1;; ++at) {
      if (at >= p.size()) return std::nullopt;
      if (p[at] == '"') {
        if (at + 1 < p.size() && p[at + 1] == '"') {
          t.col.push_back('"');
          ++at;
          continue;
        }
        ++at;
        break;
      }
      t.col.push_back(p[at]);
    }
    if (t.col.empty()) return std::nullopt;
  } else {
    at = bareName(p);
    if (at == 0) return std::nullopt;
    t.col = std::string(p.substr(0, at));
  }
  // The rest: white-space separated words, [COLLATE name] [ASC|DESC].
  std::vector<std::string_view> words;
  std::string_view rest = p.substr(at);
  if (!rest.empty() && !white(rest[0])) return std::nullopt;
  while (true) {
    rest = trim(rest, white);
    if (rest.empty()) break;
    size_t w = 0;
    while (w < rest.size() && !white(rest[w])) ++w;
    words.push_back(rest.substr(0, w));
    rest = rest.substr(w);
  }
  size_t k = 0;
  if (k < words.size() && upper(words[k]) == "COLLATE") {
    if (k + 1 >= words.size() || bareName(words[k + 1]) != words[k + 1].size()) return std::nullopt;
    t.collate = std::string(words[k + 1]);
    k += 2;
  }
  if (k < words.size()) {
    const std::string dir = upper(words[k]);
    if (dir != "ASC" && dir != "DESC") return std::nullopt;
    t.dir = dir;
    ++k;
  }
  if (k != words.size()) return std::nullopt;
  return t;
}

std::vector<std::string> SeratoDB::orderTerms(std::string_view sql) {
  std::vector<std::string> out;
  const size_t on = sql.find(" ON ");
  if (on == std::string_view::npos) return out;
  const size_t open = sql.find('(', on + 4);
  const size_t close = sql.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return out;
  for (std::string_view p : pieces(sql.substr(open + 1, close - open - 1))) {
    const auto t = orderTerm(trim(p, white));
    if (!t) continue;
    // The list table's column, written back from the parsed name.
    std::string term = "x." + quoted(t->col);
    if (!t->collate.empty()) term += " COLLATE " + t->collate;
    if (!t->dir.empty()) term += " " + t->dir;
    out.push_back(std::move(term));
  }
  return out;
}

}  // namespace marovek
