/*
 * Compiles a smart crate rule into a predicate that can be run over many tracks. ruleTest() picks
 * a getter by field number, prepares the rule's value once (lower-cased, composed or parsed as a
 * date), and captures both by value, so the predicate does not depend on the Rule afterwards. The
 * same preparation is applied to the track's text on each call, so both sides compare in one form.
 * An unknown field, an unknown condition or an unreadable date gives no predicate at all, which
 * differs from one that returns false.
 */
#include "tools/core/library/Rule.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "tools/core/library/Keys.h"

namespace marovek::Library {

namespace {

// Borrows the bytes without copying, so the text must outlive the piece.
icu::StringPiece piece(std::string_view s) { return icu::StringPiece(s.data(), int32_t(s.size())); }

// Unicode lower case (locale independent).
std::string lower(std::string_view s) {
  bool ascii = true;
  for (char ch : s) ascii = ascii && (static_cast<unsigned char>(ch) < 0x80);
  // Pure ASCII skips the round trip through UTF-16. The root locale below keeps "I" lowering to
  // "i" even where the system language is Turkish.
  if (ascii) {
    std::string r(s);
    for (char& ch : r)
      if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    return r;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(piece(s));
  u.toLower(icu::Locale::getRoot());
  std::string r;
  u.toUTF8String(r);
  return r;
}

// Brings text to NFC, so "é" as one code point and as "e" plus a combining accent compare equal.
// If ICU reports an error the text is used as it came. The normalizer belongs to ICU and is not
// freed here.
std::string composed(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(s);
  const icu::UnicodeString u = n->normalize(icu::UnicodeString::fromUTF8(piece(s)), status);
  if (U_FAILURE(status)) return std::string(s);
  std::string r;
  u.toUTF8String(r);
  return r;
}

// The text a rule tests on a track; nothing when the field is absent.
using Field = std::optional<std::string> (*)(const DBTrack&);

// The unary plus turns each captureless lambda into a plain function pointer, the type Field
// needs.
std::optional<Field> fieldOf(uint32_t k) {
  switch (k) {
    case 9:
      return +[](const DBTrack& d) { return d.g; };
    case 15:
      return +[](const DBTrack& d) { return d.b; };
    case 23:
      return +[](const DBTrack& d) { return d.y; };
    case 25:
      return +[](const DBTrack& d) {
        return d.add ? std::optional<std::string>(std::to_string(*d.add)) : std::nullopt;
      };
    case 51:
      return +[](const DBTrack& d) {
        return d.k ? std::optional<std::string>(serKey(*d.k)) : std::nullopt;
      };
    default:
      return std::nullopt;
  }
}

// Decimal integer as a whole piece (an optional sign, then digits); 0 when it does not read.
int64_t pieceNumber(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole piece must be digits after the sign: "5a" and " 5" both give 0, which ruleDate()
  // then treats as a number.
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return 0;
  return v;
}

int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, which puts the leap day last. 1 January 1970 becomes year 1969,
  // era 4, year of era 369, day of year 306 and day of era 135080; 4 * 146097 + 135080 - 719468 is
  // 0.
  y -= m <= 2;
  // Subtracting 399 makes the division round down for negative years, so yoe stays within 0 to
  // 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

std::optional<double> wholeNumber(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  std::string_view s = *text;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  // "128 BPM" is cut to "128". Letters e and E survive the cut, so "120Each" becomes "120E", which
  // the full-length check below refuses.
  s = s.substr(0, s.find_first_not_of("0123456789.+-eE"));
  // One optional sign, then what from_chars reads (it takes "-" but not "+").
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ptr != s.data() + s.size()) return std::nullopt;
  // from_chars leaves v unchanged when out of range, but still reports where the number ended, so
  // the length check above holds for this case too.
  if (r.ec == std::errc::result_out_of_range) {
    v = std::strtod(std::string(s).c_str(), nullptr);  // overflow to ±infinity, underflow to 0
  } else if (r.ec != std::errc()) {
    return std::nullopt;
  }
  return std::round(v);
}

std::optional<int64_t> ruleDate(std::string_view value) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find('/', start);
    if (end == std::string_view::npos) end = value.size();
    // Empty pieces are dropped, so "5//18/2020" still has three.
    if (end > start) pieces.push_back(value.substr(start, end - start));
    start = end + 1;
  }
  if (pieces.size() != 3) return std::nullopt;
  const int64_t month = pieceNumber(pieces[0]);
  const int64_t day = pieceNumber(pieces[1]);
  const int64_t year = pieceNumber(pieces[2]);
  // Out-of-range months and days carry over as the calendar does; numbers so large that the
  // seconds could overflow make the rule unsupported.
  constexpr int64_t kLimit = 100000000;
  if (std::llabs(month) > kLimit || std::llabs(day) > kLimit || std::llabs(year) > kLimit)
    return std::nullopt;
  // Serato writes the full year ("5/18/2020"); a two-digit year is one of this century.
  int64_t y = year < 100 ? 2000 + year : year;
  int64_t m0 = month - 1;
  // Months carry into the year, rounding down: month 13 of 2020 is January 2021, and month 0 is
  // December 2019.
  y += m0 >= 0 ? m0 / 12 : -((11 - m0) / 12);
  m0 = ((m0 % 12) + 12) % 12;
  // Days are added after the month is settled, so "2/30/2021" is 1 February plus 29 days, or 2
  // March. "5/18/2020" gives day 18400, hence 1589760000.
  const int64_t days = daysFromCivil(y, m0 + 1, 1) + (day - 1);
  return days * 86400;
}

std::optional<RulePredicate> ruleTest(const Rule& rule) {
  const std::optional<Field> field = fieldOf(rule.k);
  if (!field) return std::nullopt;
  const Field get = *field;
  const std::string value = rule.s.value_or(std::string());
  const double n = rule.n;
  if (rule.c == "cond_greq_uint" || rule.c == "cond_lseq_uint") {
    const bool atLeast = rule.c == "cond_greq_uint";
    return RulePredicate([get, n, atLeast](const DBTrack& d) {
      const std::optional<std::string> f = get(d);
      const std::optional<double> v =
          wholeNumber(f ? std::optional<std::string_view>(*f) : std::nullopt);
      // A field that is absent or not numeric fails both comparisons.
      if (!v) return false;
      return atLeast ? *v >= n : *v <= n;
    });
  }
  if (rule.c == "cond_con_str" || rule.c == "cond_dnc_str" || rule.c == "cond_isn_str") {
    const std::string want = lower(value);
    const int mode = rule.c == "cond_con_str" ? 0 : (rule.c == "cond_dnc_str" ? 1 : 2);
    return RulePredicate([get, want, mode](const DBTrack& d) {
      // An absent field counts as empty text here, so it passes "cond_dnc_str" and "cond_isn_str"
      // for a non-empty value.
      const std::string f = lower(get(d).value_or(std::string()));
      if (mode == 2) return f != want;
      const bool has = f.find(want) != std::string::npos;  // the empty value is in every field
      return mode == 0 ? has : !has;
    });
  }
  if (rule.c == "cond_bef_str") {
    // Case is left alone, so "Z" comes before "a".
    const std::string want = composed(value);
    return RulePredicate([get, want](const DBTrack& d) {
      const std::optional<std::string> f = get(d);
      // UTF-8 byte order is Unicode scalar order.
      return f && !f->empty() && composed(*f) < want;
    });
  }
  if (rule.c == "cond_aft_time") {
    const std::optional<int64_t> when = ruleDate(value);
    if (!when) return std::nullopt;
    const int64_t t = *when;
    // The bound is the first second of the named day in UTC, so a track added later that same day
    // passes. The getter is not used, but the field number must still be one fieldOf() knows.
    return RulePredicate([t](const DBTrack& d) { return d.add && int64_t(*d.add) > t; });
  }
  return std::nullopt;
}

}  // namespace marovek::Library
