#include "tools/core/library/RowMatch.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>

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
  const std::string icon = cutIcon(text);
  // A name as it stands wins over one that differs only in punctuation ("Hip-Hop" beside "Hip
  // Hop"), and is the only way to a name of symbols alone ("★★★"), which norm makes empty.
  for (const std::string& key : {nfc(trimmed(text)), nfc(trimmed(icon))}) {
    if (key.empty()) continue;
    for (const Crate& c : list)
      if (nfc(trimmed(c.name)) == key) return c;
  }
  // Exact, on the whole text and then without a leading icon word.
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

namespace {

// Characters of a text, `n` of them from `from` on.
struct Run {
  const Chars* c = nullptr;
  size_t from = 0, n = 0;
  explicit Run(const Chars& chars, size_t from = 0)
      : c(&chars), from(from), n(chars.size() - from) {}
  Run(const Chars& chars, size_t from, size_t n) : c(&chars), from(from), n(n) {}
  size_t size() const { return n; }
  std::string_view operator[](size_t i) const { return (*c)[from + i]; }
  // The characters' bytes, when each is one byte.
  std::optional<std::string_view> bytes() const {
    if (!c->at.empty()) return std::nullopt;
    return std::string_view(c->s).substr(from, n);
  }
};

// a and b compared character by character over at most `limit` characters of each: below, at or
// above zero.
template <class A, class B>
int compareChars(const A& a, const B& b, size_t limit = SIZE_MAX) {
  const size_t la = std::min(a.size(), limit), lb = std::min(b.size(), limit);
  // Characters of one byte each compare as their bytes do.
  if (const auto x = a.bytes(), y = b.bytes(); x && y) {
    const int c = x->substr(0, la).compare(y->substr(0, lb));
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  for (size_t i = 0, n = std::min(la, lb); i < n; ++i) {
    const std::string_view x = a[i], y = b[i];
    if (x != y) return x < y ? -1 : 1;
  }
  return la < lb ? -1 : la > lb ? 1 : 0;
}

// How many characters a and b agree in from their start.
template <class A, class B>
size_t agree(const A& a, const B& b) {
  if (const auto x = a.bytes(), y = b.bytes(); x && y)
    return size_t(std::mismatch(x->begin(), x->end(), y->begin(), y->end()).first - x->begin());
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return i;
}

// Row by row: a title stands in the reading where its first 6 characters (a shorter title whole)
// first stand there, and agrees with it for as many characters as go on alike from there; the
// row agreeing furthest, over 3 characters, is the match, the earliest of those agreeing as far.
std::optional<int> matchByRows(Rows& tracks, const Chars& key) {
  std::optional<int> candidate;
  size_t longest = 3;
  std::string scratch;
  for (size_t i = 0; i < tracks.size(); ++i) {
    ++titlesCompared;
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

// matchByRows through the index: a title of 4 or 5 characters agrees only whole, so it is looked
// up for every piece of the reading as long; the titles of 6 and more that begin where the
// reading does from some place on stand together in the index's order, those agreeing furthest
// next to where the reading from there would stand. A place whose 6 characters stood earlier in
// the reading adds none: its titles were taken there.
std::optional<int> matchByIndex(Rows& tracks, const TrackIndex& index, const Chars& key) {
  std::unordered_map<uint32_t, Chars> titles;
  std::string scratch;
  auto title = [&](uint32_t row) -> Run {
    auto it = titles.find(row);
    if (it == titles.end()) {
      ++titlesCompared;
      it = titles.emplace(row, chars(tracks.normTitle(row, scratch))).first;
    }
    return Run(it->second);
  };
  size_t longest = 3;
  uint32_t at = UINT32_MAX;
  auto offer = [&](size_t run, uint32_t row) {
    if (run > longest || (run == longest && at != UINT32_MAX && row < at)) {
      longest = run;
      at = row;
    }
  };
  for (size_t len : {size_t{4}, size_t{5}}) {
    if (index.shorts.empty()) break;
    for (size_t p = 0; p + len <= key.size(); ++p) {
      const Run piece(key, p, len);
      const auto it = std::lower_bound(
          index.shorts.begin(), index.shorts.end(), piece,
          [&](uint32_t row, const Run& q) { return compareChars(title(row), q) < 0; });
      if (it != index.shorts.end() && compareChars(title(*it), piece) == 0) offer(len, *it);
    }
  }
  std::unordered_set<std::string> heads;
  for (size_t p = 0; p + 6 <= key.size() && !index.heads.empty(); ++p) {
    std::string head;
    for (size_t j = 0; j < 6; ++j) {
      head += key[p + j];
      head += '\0';
    }
    if (!heads.insert(std::move(head)).second) continue;
    const Run q(key, p);
    const auto lo =
        std::lower_bound(index.heads.begin(), index.heads.end(), q,
                         [&](uint32_t row, const Run& q) { return compareChars(title(row), q) < 0; });
    size_t run = 0;
    if (lo != index.heads.end()) run = agree(title(*lo), q);
    if (lo != index.heads.begin()) run = std::max(run, agree(title(*(lo - 1)), q));
    if (run < 6) continue;
    const auto from = std::lower_bound(index.heads.begin(), lo, q, [&](uint32_t row, const Run& q) {
      return compareChars(title(row), q, run) < 0;
    });
    const auto to = std::upper_bound(lo, index.heads.end(), q, [&](const Run& q, uint32_t row) {
      return compareChars(title(row), q, run) > 0;
    });
    offer(run, *std::min_element(from, to));
  }
  if (at == UINT32_MAX) return std::nullopt;
  return tracks.n(at);
}

}  // namespace

std::optional<int> matchTrack(Rows& tracks, bool byTitle, std::string_view text) {
  const TrackIndex* index = tracks.titleIndex();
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
      if (digits && index && index->numbers.test(static_cast<size_t>(n))) return n;
      if (digits && !index)
        for (size_t i = 0; i < tracks.size(); ++i)
          if (tracks.n(i) == n) return n;
    }
  }
  const Chars key = chars(norm(text));
  return index ? matchByIndex(tracks, *index, key) : matchByRows(tracks, key);
}

namespace {

// A title as the index is sorted by, read where it already is: an ASCII title from the row, its
// letters and digits lower-cased as norm makes them; any other from the normalised title the
// rows keep. Where each character is one code point, characters compare as their UTF-8 bytes do;
// a title with characters of several code points (rare) is compared split into them.
struct Sortable {
  std::string_view s;
  bool ascii = false;
  const Chars* split = nullptr;

  // The byte at i on, and i past it; -1 at the end.
  int next(size_t& i) const {
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (!ascii) return static_cast<unsigned char>(s[i++]);
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        ++i;
        return c;
      }
    }
    return -1;
  }
  Chars chars() const { return split ? *split : Library::chars(ascii ? norm(s) : s); }
};

int compareSortable(const Sortable& a, const Sortable& b) {
  if (a.split || b.split) {
    const Chars x = a.chars(), y = b.chars();
    return compareChars(Run(x), Run(y));
  }
  size_t i = 0, j = 0;
  for (;;) {
    const int x = a.next(i), y = b.next(j);
    if (x != y) return x < y ? -1 : 1;
    if (x < 0) return 0;
  }
}

}  // namespace

namespace {

// Whether every code point of a normalised title is a character of its own: none joins the one
// before it (a mark, a conjoining jamo, a joiner) or the one after it.
bool pointsAlone(std::string_view s) {
  for (size_t i = 0; i < s.size();)
    if (u_getIntPropertyValue(next(s, i), UCHAR_GRAPHEME_CLUSTER_BREAK) != U_GCB_OTHER) return false;
  return true;
}

// Sorts titles that compare as their bytes a piece of 8 bytes at a time: by the first 8, then
// those that share them by the next 8, and so on (titles of one library often share a long
// beginning). `at` is where a title's next piece begins.
struct Piece {
  uint64_t bytes = 0;
  uint32_t row = 0, at = 0;
};
template <class View>
void sortByPieces(std::vector<Piece>& v, const View& view) {
  std::vector<std::pair<size_t, size_t>> ranges{{0, v.size()}};
  while (!ranges.empty()) {
    const auto [lo, hi] = ranges.back();
    ranges.pop_back();
    for (size_t i = lo; i < hi; ++i) {
      const Sortable t = view(v[i].row);
      size_t at = v[i].at;
      uint64_t bytes = 0;
      for (int k = 0; k < 8; ++k) {
        const int b = t.next(at);
        bytes = bytes << 8 | uint64_t(b < 0 ? 0 : b);
      }
      v[i].bytes = bytes;
      v[i].at = static_cast<uint32_t>(at);
    }
    std::sort(v.begin() + long(lo), v.begin() + long(hi), [](const Piece& a, const Piece& b) {
      return a.bytes != b.bytes ? a.bytes < b.bytes : a.row < b.row;
    });
    // Titles that ended within their piece are the same title when it is the same.
    for (size_t i = lo; i < hi;) {
      size_t end = i + 1;
      while (end < hi && v[end].bytes == v[i].bytes) ++end;
      if (end - i > 1 && (v[i].bytes & 0xff) != 0) ranges.emplace_back(i, end);
      i = end;
    }
  }
}

}  // namespace

void indexTracks(Rows& tracks) {
  if (tracks.size() >= UINT32_MAX) return;
  auto index = std::make_shared<TrackIndex>();
  // How each row's title is read for the sort: nothing is copied but the few titles split apart.
  enum : uint8_t { NONE, ASCII, KEPT, SPLIT };
  std::vector<uint8_t> kind(tracks.size(), NONE);
  std::unordered_map<uint32_t, Chars> split;
  std::string scratch;
  // The titles beyond ASCII are kept normalised, which comes to about their own length.
  size_t keptBytes = 0;
  for (size_t i = 0; i < tracks.size(); ++i)
    if (const std::string_view t = tracks[i].t; !ascii(t)) keptBytes += t.size() + 1;
  tracks.reserveKept(keptBytes);
  for (size_t i = 0; i < tracks.size(); ++i) {
    const int n = tracks.n(i);
    if (n >= 0 && static_cast<size_t>(n) < index->numbers.size())
      index->numbers.set(static_cast<size_t>(n));
    const std::string_view t = tracks[i].t;
    size_t count = 0;
    if (ascii(t)) {
      count = static_cast<size_t>(std::count_if(t.begin(), t.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
      }));
      kind[i] = ASCII;
    } else {
      tracks.normTitle(i, scratch);
      const auto kept = tracks.keptTitle(i);
      // Beyond the room the rows keep titles in, the rows are searched one by one.
      if (!kept) return;
      const auto points = static_cast<size_t>(std::count_if(kept->begin(), kept->end(), [](char b) {
        return (static_cast<unsigned char>(b) & 0xc0) != 0x80;
      }));
      kind[i] = KEPT;
      count = points;
      if (!pointsAlone(*kept)) {
        Chars c = chars(*kept);
        count = c.size();
        if (count != points) {
          kind[i] = SPLIT;
          split.emplace(static_cast<uint32_t>(i), std::move(c));
        }
      }
    }
    if (count >= 4) (count < 6 ? index->shorts : index->heads).push_back(static_cast<uint32_t>(i));
  }
  auto view = [&](uint32_t row) {
    switch (kind[row]) {
      case ASCII:
        return Sortable{tracks[row].t, true};
      case SPLIT:
        return Sortable{{}, false, &split.at(row)};
      default:
        return Sortable{*tracks.keptTitle(row)};
    }
  };
  auto before = [&](uint32_t a, uint32_t b) {
    const int c = compareSortable(view(a), view(b));
    return c < 0 || (c == 0 && a < b);
  };
  // The titles split apart are sorted on their own and merged in.
  for (auto* rows : {&index->heads, &index->shorts}) {
    std::vector<Piece> pieces;
    std::vector<uint32_t> apart;
    pieces.reserve(rows->size());
    for (const uint32_t row : *rows) {
      if (kind[row] == SPLIT)
        apart.push_back(row);
      else
        pieces.push_back(Piece{0, row, 0});
    }
    sortByPieces(pieces, view);
    std::sort(apart.begin(), apart.end(), before);
    rows->clear();
    rows->shrink_to_fit();
    rows->reserve(pieces.size() + apart.size());
    auto at = pieces.begin();
    for (const uint32_t row : apart) {
      for (; at != pieces.end() && before(at->row, row); ++at) rows->push_back(at->row);
      rows->push_back(row);
    }
    for (; at != pieces.end(); ++at) rows->push_back(at->row);
  }
  tracks.setTitleIndex(std::move(index));
}

}  // namespace marovek::Library
