// The compact writer: one growing text, objects straight from their pair list, numbers as
// JavaScript's Number::toString prints them.
#include <charconv>
#include <cmath>
#include <cstring>

#include "shared/JS.h"
#include "shared/JSDetail.h"

namespace marovek {

namespace {

// 0: copied as is; 1: needs an escape; 2: first byte of a multi-byte sequence.
constexpr std::array<uint8_t, 256> makeClass() {
  // Entries not set here stay 0, which includes 0x7F: JSON lets it stand unescaped.
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 0x20; ++i) t[i] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int i = 0x80; i < 0x100; ++i) t[i] = 2;
  return t;
}
constexpr std::array<uint8_t, 256> CLASS = makeClass();

void escape(unsigned char c, std::string& out) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\r':
      out += "\\r";
      return;
    default: {
      static constexpr char HEX[] = "0123456789abcdef";
      char u[6] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 15]};
      out.append(u, 6);
    }
  }
}

}  // namespace

void JS::quote(std::string_view s, std::string& out) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* end = p + s.size();
  // Start of the bytes accepted but not yet copied. Plain bytes and valid sequences only move p;
  // an escape or a replacement first copies the stretch from run to p, then restarts run behind
  // itself. The stretch left at the end is copied after the loop.
  auto* run = p;
  while (p < end) {
    uint8_t cls = CLASS[*p];
    if (cls == 0) {
      ++p;
      continue;
    }
    if (cls == 2) {
      bool ok;
      // On a bad sequence n is the number of bytes that one replacement stands for; it must be at
      // least 1, or the loop would not advance.
      size_t n = jsdetail::utf8Seq(p, end, ok);
      if (ok) {
        p += n;
        continue;
      }
      // Bytes that are not UTF-8 never reach a peer: they become U+FFFD.
      out.append(reinterpret_cast<const char*>(run), p - run);
      out += jsdetail::REPLACEMENT;
      p += n;
      run = p;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), p - run);
    escape(*p, out);
    run = ++p;
  }
  out.append(reinterpret_cast<const char*>(run), p - run);
  out += '"';
}

void JS::number(double d, std::string& out) {
  char buf[64];
  // JSON has no NaN or infinity, so they are written as null, as JSON.stringify does.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Negative zero compares equal to 0 and also prints without a sign.
  if (d == 0) {
    out += '0';
    return;
  }
  // Whole numbers of this size fit int64_t exactly and need no exponent, so the integer digits are
  // already the final text.
  if (std::fabs(d) < 1e15 && d == std::trunc(d)) {
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(d));
    out.append(buf, r.ptr);
    return;
  }
  // Shortest round-trip digits, then JavaScript's choice of positional or exponent form.
  char sci[40];
  // 1234.5 comes out as 1.2345e+03, which the loop below splits into the digits 12345 (k = 5) and
  // the exponent e = 3.
  auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  const char* p = sci;
  char* o = buf;
  if (*p == '-') {
    *o++ = '-';
    ++p;
  }
  // Shortest round-trip output of a double has at most 17 significant digits.
  char digits[24];
  int k = 0;
  while (*p != 'e') {
    if (*p != '.') digits[k++] = *p;
    ++p;
  }
  ++p;  // 'e'
  int e = 0;
  // from_chars accepts a minus sign but not a plus, so the plus is stepped over.
  std::from_chars(*p == '+' ? p + 1 : p, r.ptr, e);
  // JavaScript writes magnitudes from 1e-6 up to, but not including, 1e21 without an exponent.
  if (e >= -6 && e <= 20) {
    // All digits stand before the point, with zeros filling up: 1e20 has k = 1 and e = 20, so 20
    // zeros follow the 1.
    if (e >= k - 1) {
      std::memcpy(o, digits, k);
      o += k;
      for (int i = 0; i < e - k + 1; ++i) *o++ = '0';
    } else if (e >= 0) {
      // The point falls inside the digits: for 1234.5, e + 1 = 4 digits go before it and k - e - 1
      // = 1 after.
      std::memcpy(o, digits, e + 1);
      o += e + 1;
      *o++ = '.';
      std::memcpy(o, digits + e + 1, k - e - 1);
      o += k - e - 1;
    } else {
      *o++ = '0';
      *o++ = '.';
      // 0.00015 has e = -4, so three zeros come between the point and the digits 15.
      for (int i = 0; i < -e - 1; ++i) *o++ = '0';
      std::memcpy(o, digits, k);
      o += k;
    }
  } else {
    *o++ = digits[0];
    // A single digit takes no point: 1e21 gives 1e+21, while 1.5e-7 keeps its fraction.
    if (k > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, k - 1);
      o += k - 1;
    }
    *o++ = 'e';
    *o++ = e < 0 ? '-' : '+';
    // Writing the exponent afresh drops the padding zero of the scientific form: e-07 becomes e-7.
    o = std::to_chars(o, buf + sizeof buf, e < 0 ? -e : e).ptr;
  }
  out.append(buf, o);
}

std::string JS::number(double d) {
  std::string out;
  number(d, out);
  return out;
}

void JS::write(std::string& out) const {
  switch (kind()) {
    case Kind::Null:
      out += "null";
      return;
    case Kind::Bool:
      out += std::get<bool>(v_) ? "true" : "false";
      return;
    case Kind::Num:
      number(std::get<double>(v_), out);
      return;
    case Kind::Str:
      quote(std::get<std::string>(v_), out);
      return;
    case Kind::Arr: {
      out += '[';
      bool first = true;
      for (const JS& e : std::get<Array>(v_)) {
        if (!first) out += ',';
        first = false;
        e.write(out);
      }
      out += ']';
      return;
    }
    case Kind::Obj: {
      out += '{';
      bool first = true;
      // Pairs go out in list order, and a repeated key is written each time it occurs.
      for (const Pair& pr : std::get<Object>(v_)) {
        if (!first) out += ',';
        first = false;
        quote(pr.first, out);
        out += ':';
        pr.second.write(out);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace marovek
