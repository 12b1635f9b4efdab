#include "tools/core/library/RowMatch.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>

#include "tools/core/library/Match.h"

namespace marovek::Library {

namespace {

icu::UnicodeString toU(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int32_t(s.size())));
}

std::string toUtf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Letters, marks, decimal digits and anything with a numeric value.
bool keeps(UChar32 c) {
  if (c < 0) return false;
  if (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK)) return true;
  return u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// The regular-expression class \s: tab, line feed, form feed, carriage return and separators.
bool space(UChar32 c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' ||
         (c >= 0 && (U_GET_GC_MASK(c) & U_GC_Z_MASK) != 0);
}

UChar32 next(std::string_view s, size_t& i) {
  UChar32 c;
  int32_t at = int32_t(i);
  U8_NEXT_OR_FFFD(reinterpret_cast<const uint8_t*>(s.data()), at, int32_t(s.size()), c);
  i = size_t(at);
  return c;
}

std::string nfc(std::string s) {
  if (ascii(s)) return s;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return s;
  icu::UnicodeString out = n->normalize(toU(s), status);
  return U_FAILURE(status) ? s : toUtf8(out);
}

// "^<lead>\S\s+(?=\S)" removed, where lead is \s* when allowed.
std::string dropIcon(std::string_view text, bool leadingSpace) {
  size_t i = 0;
  if (leadingSpace) {
    for (size_t j = i; j < text.size();) {
      if (!space(next(text, j))) break;
      i = j;
    }
  }
  if (i >= text.size()) return std::string(text);
  size_t j = i;
  if (space(next(text, j))) return std::string(text);
  size_t after = j;
  bool gap = false;
  while (after < text.size()) {
    size_t k = after;
    if (!space(next(text, k))) break;
    after = k;
    gap = true;
  }
  if (!gap || after >= text.size()) return std::string(text);
  return std::string(text.substr(after));
}

bool inTail(std::string_view x, std::string_view y) {
  if (x.size() != 1 || y.size() != 1) return false;
  const char pair[2] = {x[0], y[0]};
  const std::string_view p(pair, 2);
  return std::find(TAIL.begin(), TAIL.end(), p) != TAIL.end();
}

double levChars(const Chars& a, const Chars& b) {
  const size_t n = b.size();
  std::vector<double> row(n + 1), cur(n + 1);
  for (size_t j = 0; j <= n; ++j) row[j] = double(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    const std::string_view x = a[i - 1];
    cur[0] = double(i);
    for (size_t j = 1; j <= n; ++j) {
      const std::string_view y = b[j - 1];
      const double sub = x == y ? 0 : (inTail(x, y) ? 0.5 : 1);
      cur[j] = std::min({row[j - 1] + sub, row[j] + 1, cur[j - 1] + 1});
    }
    std::swap(row, cur);
  }
  return row[n];
}

}  // namespace

Chars chars(std::string_view text) {
  Chars c;
  c.s = nfc(std::string(text));
  // One byte is one character in ASCII, except a carriage return before a line feed.
  if (ascii(c.s) && c.s.find("\r\n") == std::string::npos) return c;
  UErrorCode status = U_ZERO_ERROR;
  thread_local std::unique_ptr<icu::BreakIterator> breaks(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  const icu::UnicodeString u = toU(c.s);
  c.at.push_back(0);
  if (!breaks) {
    // Without break rules each scalar stands alone.
    for (size_t i = 0; i < c.s.size();) {
      next(c.s, i);
      c.at.push_back(uint32_t(i));
    }
    return c;
  }
  breaks->setText(u);
  // Break positions are UTF-16 offsets; walk the UTF-8 text alongside.
  int32_t prev = 0;
  size_t byte = 0;
  for (int32_t b = breaks->next(); b != icu::BreakIterator::DONE; b = breaks->next()) {
    for (int32_t k = prev; k < b;) {
      const UChar32 cp = u.char32At(k);
      k += U16_LENGTH(cp);
      byte += U8_LENGTH(cp);
    }
    prev = b;
    c.at.push_back(uint32_t(std::min(byte, c.s.size())));
  }
  if (c.at.back() != c.s.size()) c.at.push_back(uint32_t(c.s.size()));
  return c;
}

std::string_view Chars::head(size_t n) const {
  if (n >= size()) return s;
  return at.empty() ? std::string_view(s).substr(0, n) : std::string_view(s).substr(0, at[n]);
}

bool Chars::startsWith(const Chars& prefix) const {
  if (prefix.size() > size()) return false;
  return head(prefix.size()) == prefix.s;
}

std::string trimmed(std::string_view text) {
  size_t start = text.size();
  for (size_t i = 0; i < text.size();) {
    const size_t at = i;
    if (!u_isUWhiteSpace(next(text, i))) {
      start = at;
      break;
    }
  }
  size_t end = start;
  for (size_t i = start; i < text.size();)
    if (!u_isUWhiteSpace(next(text, i))) end = i;
  return std::string(text.substr(start, end - start));
}

std::string norm(std::string_view text) {
  if (ascii(text)) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
      if (c >= 'A' && c <= 'Z') out.push_back(char(c - 'A' + 'a'));
      else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
    }
    return out;
  }
  icu::UnicodeString u = toU(text);
  u.toLower(icu::Locale::getRoot());
  icu::UnicodeString kept;
  for (int32_t i = 0; i < u.length();) {
    const UChar32 c = u.char32At(i);
    i += U16_LENGTH(c);
    if (keeps(c)) kept.append(c);
  }
  return nfc(toUtf8(kept));
}

std::string canon(std::string_view text) {
  std::string s = norm(text);
  for (char& c : s) {
    if (c == '0') c = 'o';
    else if (c == '1' || c == 'i') c = 'l';
  }
  return s;
}

double lev(std::string_view a, std::string_view b) { return levChars(chars(a), chars(b)); }

std::string stripLead(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t at = i;
    if (keeps(next(text, i))) return std::string(text.substr(at));
  }
  return std::string();
}

std::string cutIcon(std::string_view text) { return dropIcon(text, true); }

namespace {

// Canonical forms of SPECIAL_ROWS, as characters.
const std::array<Chars, 4>& specialKeys() {
  static const std::array<Chars, 4> keys = [] {
    std::array<Chars, 4> k;
    for (size_t i = 0; i < k.size(); ++i) k[i] = chars(canon(SPECIAL_ROWS[i]));
    return k;
  }();
  return keys;
}

const std::array<Chars, 9>& specialNever() {
  static const std::array<Chars, 9> keys = [] {
    std::array<Chars, 9> k;
    for (size_t i = 0; i < k.size(); ++i) k[i] = chars(SPECIAL[i]);
    return k;
  }();
  return keys;
}

}  // namespace

int specialRow(std::string_view text) {
  const Chars c = chars(canon(stripLead(text)));
  const auto& keys = specialKeys();
  for (size_t i = 0; i < keys.size(); ++i) {
    if (c.s == keys[i].s) return int(i);
    if (c.size() >= 3 && levChars(c, keys[i]) <= 1.5) return int(i);
  }
  return -1;
}

std::optional<Crate> matchCrate1(const std::vector<Crate>& list, std::string_view text) {
  // Exact, on the whole text and then without a leading icon word.
  const std::string icon = cutIcon(text);
  for (const std::string& key : {norm(text), norm(icon)}) {
    if (key.empty()) continue;
    for (const Crate& c : list)
      if (norm(c.name) == key) return c;
  }
  // A special row is never taken for a crate.
  const Chars lead = chars(canon(stripLead(text)));
  for (const Chars& s : specialNever()) {
    if (lead.s == s.s) return std::nullopt;
    if (lead.size() >= 4 && levChars(lead, s) <= 1.5) return std::nullopt;
  }
  std::vector<Chars> names;
  names.reserve(list.size());
  for (const Crate& c : list) names.push_back(chars(canon(c.name)));
  const Chars whole = chars(canon(text)), cut = chars(canon(icon));
  // Fuzzy: a clear winner within a quarter of the key's length.
  for (const Chars* q : {&whole, &cut}) {
    if (q == &cut && cut.s == whole.s) continue;
    if (q->size() < 5 || list.empty()) continue;
    double best = 1e9, second = 1e9;
    size_t at = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      const size_t a = names[i].size(), b = q->size();
      if ((a > b ? a - b : b - a) > 2) continue;
      const double d = levChars(names[i], *q);
      if (d < best) {
        second = best;
        best = d;
        at = i;
      } else {
        second = std::min(second, d);
      }
    }
    if (best <= double(q->size() / 4) && second > best + 1) return list[at];
  }
  // Prefix: a name the panel shows cut short, when only one crate begins with the key.
  for (const Chars* q : {&cut, &whole}) {
    if (q == &whole && cut.s == whole.s) continue;
    if (q->size() < 6) continue;
    size_t found = 0, at = 0;
    for (size_t i = 0; i < list.size(); ++i)
      if (names[i].startsWith(*q)) ++found, at = i;
    if (found == 1) return list[at];
  }
  return std::nullopt;
}

std::optional<Crate> matchCrate(const std::vector<Crate>& list, std::string_view text) {
  if (auto c = matchCrate1(list, text)) return c;
  const std::string t = trimmed(text);
  if (t.size() < 2 || std::string_view("Il|!1").find(t[0]) == std::string_view::npos)
    return std::nullopt;
  size_t i = 1;
  if (space(next(t, i))) return std::nullopt;
  return matchCrate1(list, std::string_view(t).substr(1));
}

std::optional<int> matchTrack(Rows& tracks, bool byTitle, std::string_view text) {
  if (!byTitle) {
    if (auto m = match(text, "^\\s*(\\d{1,4})\\b"); m && m->size() > 1) {
      const std::string& g = (*m)[1];
      // Only ASCII digits read as a number.
      bool digits = !g.empty();
      int n = 0;
      for (char c : g) {
        if (c < '0' || c > '9') digits = false;
        else n = n * 10 + (c - '0');
      }
      if (digits)
        for (size_t i = 0; i < tracks.size(); ++i)
          if (tracks.n(i) == n) return n;
    }
  }
  const Chars key = chars(norm(text));
  std::optional<int> candidate;
  size_t longest = 3;
  std::string scratch;
  for (size_t i = 0; i < tracks.size(); ++i) {
    const Chars title = chars(tracks.normTitle(i, scratch));
    const size_t h = std::min<size_t>(6, title.size());
    size_t p = 0;
    if (h > 0) {
      bool found = false;
      for (size_t i = 0; i + h <= key.size() && !found; ++i) {
        found = true;
        for (size_t j = 0; j < h && found; ++j) found = key[i + j] == title[j];
        if (found) p = i;
      }
      if (!found) continue;
    }
    size_t run = 0;
    while (run < title.size() && p + run < key.size() && title[run] == key[p + run]) ++run;
    if (run > longest) {
      longest = run;
      candidate = tracks.n(i);
    }
  }
  return candidate;
}

}  // namespace marovek::Library
