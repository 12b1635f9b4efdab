/*
 * Looks up and compares JSON values, parses number texts and converts loosely typed values to text
 * or number. jsStr() works through strInto(), which recurses into arrays. jsNum() and jsInt32()
 * both rest on jsNumOpt(), which trims a string and passes it to toNumber(). Where that gives no
 * value, jsNum() returns NaN and jsInt32() returns 0.
 */
#include "shared/JS.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>

#include "shared/JSDetail.h"

namespace marovek {

JS JS::nums(const std::vector<double>& list) {
  Array a;
  a.reserve(list.size());
  for (double d : list) a.emplace_back(d);
  return JS(std::move(a));
}

std::optional<bool> JS::boolean() const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

std::optional<double> JS::number() const {
  if (auto* d = std::get_if<double>(&v_)) return *d;
  return std::nullopt;
}

const JS* JS::operator[](std::string_view key) const {
  const Object* o = object();
  if (!o) return nullptr;
  // A linear search from the back: with pairs a=1, a=2 it finds 2. The pointer is good only while
  // the object's pair list stays unchanged.
  for (auto it = o->rbegin(); it != o->rend(); ++it)
    if (it->first == key) return &it->second;
  return nullptr;
}

std::string JS::text() const {
  std::string out;
  write(out);
  return out;
}

// Member order counts: {"a":1,"b":2} and {"b":2,"a":1} are different values.
bool operator==(const JS& a, const JS& b) { return a.text() == b.text(); }

namespace jsdetail {

std::optional<double> toNumber(const char* begin, const char* end) {
  if (begin == end) return std::nullopt;
  // from_chars would also take "inf" and "nan"; this check lets no letter but the exponent's
  // through.
  for (const char* p = begin; p < end; ++p) {
    char c = *p;
    if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E'))
      return std::nullopt;
  }
  const char* s = begin;
  // from_chars refuses a leading '+', so it is skipped; a second sign must fail here, or "+-5"
  // would read as -5.
  if (*s == '+') {
    ++s;
    if (s == end || *s == '+' || *s == '-') return std::nullopt;
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(s, end, v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Beyond the range of a double: read as the infinity or the tiny value C gives.
    static locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
    // strtod_l needs a terminated string, which the range need not be; the "C" locale keeps '.'
    // the decimal point whatever locale the process has set.
    std::string copy(begin, end);
    char* stop = nullptr;
    v = strtod_l(copy.c_str(), &stop, c);
    if (stop != copy.c_str() + copy.size()) return std::nullopt;
    return v;
  }
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

}  // namespace jsdetail

namespace {

bool nullText(const JS& v) {
  if (v.isNull()) return true;
  auto n = v.number();
  return n && !std::isfinite(*n);
}

void strInto(const JS& v, std::string& out) {
  switch (v.kind()) {
    case JS::Kind::Null:
      return;
    case JS::Kind::Bool:
      out += *v.boolean() ? "true" : "false";
      return;
    case JS::Kind::Num:
      JS::number(*v.number(), out);
      return;
    case JS::Kind::Str:
      out += *v.string();
      return;
    case JS::Kind::Obj:
      out += "[object Object]";
      return;
    case JS::Kind::Arr: {
      bool first = true;
      for (const JS& e : *v.array()) {
        if (!first) out += ',';
        first = false;
        // Null, NaN and the infinities leave an empty place but keep their comma: [1,null,2] gives
        // "1,,2".
        if (!nullText(e)) strInto(e, out);
      }
      return;
    }
  }
}

// Unicode space separators and tab, as UTF-8 byte lengths at p (0 when none).
size_t spaceAt(const unsigned char* p, const unsigned char* end) {
  if (*p == ' ' || *p == '\t') return 1;
  if (p + 1 < end && p[0] == 0xC2 && p[1] == 0xA0) return 2;
  if (p + 2 < end) {
    uint32_t cp = 0;
    // Decodes a three-byte sequence: E2 80 83 gives 0x2003, within the range below. Other bytes
    // leave cp at 0, which matches nothing.
    if ((p[0] & 0xF0) == 0xE0 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80)
      cp = ((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F || cp == 0x205F ||
        cp == 0x3000)
      return 3;
  }
  return 0;
}

// Length of the space separator that ends just before `end`, or 0.
size_t spaceBefore(const unsigned char* begin, const unsigned char* end) {
  for (size_t len = 1; len <= 3; ++len) {
    if (end - begin < static_cast<ptrdiff_t>(len)) break;
    // The separator must fill the piece exactly, so the last byte of some other character is not
    // cut off.
    if (spaceAt(end - len, end) == len) return len;
  }
  return 0;
}

}  // namespace

std::string jsStr(const JS* v) {
  std::string out;
  if (v) strInto(*v, out);
  return out;
}

std::optional<double> jsNumOpt(const JS* v) {
  if (!v) return std::nullopt;
  switch (v->kind()) {
    case JS::Kind::Null:
      return 0.0;
    case JS::Kind::Bool:
      return *v->boolean() ? 1.0 : 0.0;
    case JS::Kind::Num:
      return v->number();
    case JS::Kind::Obj:
      return std::nullopt;
    case JS::Kind::Arr: {
      const JS::Array& a = *v->array();
      if (a.empty()) return 0.0;
      // A lone element is converted in place of its array, at any depth: [["7"]] gives 7.
      if (a.size() == 1) return jsNumOpt(&a[0]);
      return std::nullopt;
    }
    case JS::Kind::Str: {
      const std::string& s = *v->string();
      auto* b = reinterpret_cast<const unsigned char*>(s.data());
      auto* e = b + s.size();
      while (b < e) {
        size_t n = spaceAt(b, e);
        if (!n) break;
        b += n;
      }
      while (e > b) {
        size_t n = spaceBefore(b, e);
        if (!n) break;
        e -= n;
      }
      // Empty or blank text counts as 0; toNumber() would give no value for an empty range.
      if (b == e) return 0.0;
      return jsdetail::toNumber(reinterpret_cast<const char*>(b), reinterpret_cast<const char*>(e));
    }
  }
  return std::nullopt;
}

double jsNum(const JS* v) { return jsNumOpt(v).value_or(std::nan("")); }

int64_t jsInt32(const JS* v) {
  auto n = jsNumOpt(v);
  if (!n || !std::isfinite(*n)) return 0;
  constexpr double TWO32 = 4294967296.0;
  // Wraps into the signed 32-bit range: 4294967295 becomes -1 and -3000000000 becomes 1294967296.
  // fmod keeps the sign of its input, hence a correction on either side.
  double r = std::trunc(std::fmod(*n, TWO32));
  if (r >= 2147483648.0) r -= TWO32;
  if (r < -2147483648.0) r += TWO32;
  return static_cast<int64_t>(r);
}

// Works like a || b on numbers: 0, -0 and NaN give b.
double jsOr(double a, double b) { return (a == 0 || std::isnan(a)) ? b : a; }

}  // namespace marovek
