/*
 * Splits a URI reference into its parts, checking the characters of each part before decoding it.
 * Url::parse cuts the fragment off the end first, then the query, then takes scheme and authority
 * from the front, and what remains is the path. Delimiters are searched for in the raw text, so an
 * escaped one such as %26 or %2F stays data. A failure at any step drops the partly filled Url and
 * returns no value.
 */
#include "platform/Url.h"

#include <arpa/inet.h>

#include <cstdint>

namespace marovek {

namespace {

bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

// The caller must have checked c with isHex, since the last return takes whatever is left to be
// 'A' to 'F'.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// True when every character is unreserved, a sub-delimiter, one of extra, or part of a
// well-formed percent escape.
bool allOf(std::string_view s, std::string_view extra) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: for "%4", i + 2 equals the size and the escape is
      // refused.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      i += 2;
    } else if (!isUnreserved(c) && !isSubDelim(c) && extra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    int n;
    uint32_t cp;
    // Leads C0 and C1 could only start overlong forms and F5 upwards would pass U+10FFFF, so they
    // fall through to the refusal, as does a continuation byte with no lead.
    if (b >= 0xC2 && b <= 0xDF) {
      n = 1, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 2, cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 3, cp = b & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (int k = 1; k <= n; ++k) {
      auto c = static_cast<uint8_t>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

bool validScheme(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return false;
  for (char c : s)
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

bool validIpLiteral(std::string_view inside) {
  if (!inside.empty() && (inside[0] == 'v' || inside[0] == 'V')) {
    // IPvFuture: "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
    size_t dot = inside.find('.');
    // A dot before index 2 would leave no hex digit after the "v"; "v1.x" has it at 2 and passes.
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == inside.size()) return false;
    for (size_t i = 1; i < dot; ++i)
      if (!isHex(inside[i])) return false;
    std::string_view tail = inside.substr(dot + 1);
    // allOf accepts percent escapes, which the IPvFuture form does not have, so '%' is ruled out
    // separately.
    return tail.find('%') == std::string_view::npos && allOf(tail, ":");
  }
  std::string text(inside);
  in6_addr a;
  return text.find('%') == std::string::npos && inet_pton(AF_INET6, text.c_str(), &a) == 1;
}

bool validAuthority(std::string_view a, std::string& host, std::string& port) {
  // The user part is checked but not stored. A second '@' would fall inside it and be refused, as
  // allOf is not given '@' here.
  if (auto at = a.rfind('@'); at != std::string_view::npos) {
    if (!allOf(a.substr(0, at), ":")) return false;
    a.remove_prefix(at + 1);
  }
  std::string_view h = a, p;
  bool hasPort = false;
  if (!a.empty() && a[0] == '[') {
    size_t close = a.find(']');
    if (close == std::string_view::npos || !validIpLiteral(a.substr(1, close - 1))) return false;
    h = a.substr(0, close + 1);
    std::string_view rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      p = rest.substr(1), hasPort = true;
    }
  } else {
    // Splitting at the first ':' sends any later one into the port, where the digit check refuses
    // it. An IPv6 address therefore needs its brackets.
    if (auto colon = a.find(':'); colon != std::string_view::npos)
      h = a.substr(0, colon), p = a.substr(colon + 1), hasPort = true;
    if (!allOf(h, "")) return false;
  }
  if (hasPort)
    for (char c : p)
      if (!isDigit(c)) return false;
  // Reached only when everything has passed. "h:" and "h" both give an empty port.
  host.assign(h);
  port.assign(p);
  return true;
}

}  // namespace

std::optional<std::string> Url::percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return std::nullopt;
    out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
    i += 2;
  }
  // Checked on the decoded bytes, because one character may span several escapes: %C3%A9 is valid
  // as a pair, while %C3 alone is not.
  if (!validUtf8(out)) return std::nullopt;
  return out;
}

std::optional<Url> Url::parse(std::string_view ref) {
  Url u;
  std::string_view rest = ref;

  // The fragment goes first because it may itself contain '?', '/' and ':'. In "a#b?c" the
  // fragment is "b?c" and there is no query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    std::string_view f = rest.substr(hash + 1);
    if (!allOf(f, ":@/?")) return std::nullopt;
    auto decoded = percentDecode(f);
    if (!decoded) return std::nullopt;
    u.hasFragment_ = true;
    u.fragment_ = std::move(*decoded);
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    std::string_view query = rest.substr(q + 1);
    if (!allOf(query, ":@/?")) return std::nullopt;
    u.hasQuery_ = true;
    u.rawQuery_.assign(query);
    // Items are split before decoding, so "a=1%262&b" gives ("a", "1&2") and ("b", ""). An empty
    // item between two '&' is kept too.
    while (!query.empty()) {
      size_t amp = query.find('&');
      std::string_view item = query.substr(0, amp);
      size_t eq = item.find('=');
      auto name = percentDecode(item.substr(0, eq));
      auto value = percentDecode(eq == std::string_view::npos ? "" : item.substr(eq + 1));
      if (!name || !value) return std::nullopt;
      u.items_.emplace_back(std::move(*name), std::move(*value));
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
      // A trailing '&' still ends an (empty) item.
      if (query.empty()) u.items_.emplace_back();
    }
    rest = rest.substr(0, q);
  }

  // A scheme is the text before the first ':' when no '/' comes earlier; a relative
  // reference may not have a ':' in its first segment.
  size_t colon = rest.find(':');
  if (colon != std::string_view::npos &&
      rest.substr(0, colon).find('/') == std::string_view::npos) {
    // Once a ':' comes before any '/', the text in front must be a scheme: "1a:b" is refused and
    // not read as a path, while "/a:b" skips this block.
    if (!validScheme(rest.substr(0, colon))) return std::nullopt;
    u.scheme_.assign(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  }

  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    // '?' and '#' are already cut off, so only '/' or the end of the text can close the authority.
    if (!validAuthority(rest.substr(0, slash), u.host_, u.port_)) return std::nullopt;
    u.hasAuthority_ = true;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (!allOf(rest, ":@/")) return std::nullopt;
  // The raw form is kept because decoding turns %2F into '/', after which it looks like a
  // separator.
  u.rawPath_.assign(rest);
  auto path = percentDecode(rest);
  if (!path) return std::nullopt;
  u.path_ = std::move(*path);
  return u;
}

}  // namespace marovek
