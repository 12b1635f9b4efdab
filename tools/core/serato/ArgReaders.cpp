/*
 * Reads a variant argument as a number, a text or a truth value, giving a fallback instead of
 * failing when it is absent or of an unsuited type. Texts become numbers only through parseNumber,
 * called by jsNumber, and num0 filters what jsNumber returns. isOne and truthy look at the variant
 * themselves, so the text "1" is not one, while the text "0" is truthy.
 */
#include "tools/core/serato/ArgReaders.h"

#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <limits>

#include "shared/JS.h"

namespace marovek {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

bool space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// strtod's syntax in the C locale whatever the process's locale; the whole text must parse.
double parseNumber(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && space(text[b])) ++b;
  while (e > b && space(text[e - 1])) --e;
  if (b == e) return 0;
  // Created once, at the first call, and kept for the life of the process.
  static const locale_t c = ::newlocale(LC_ALL_MASK, "C", locale_t{});
  std::string trimmed = text.substr(b, e - b);
  char* end = nullptr;
  double v = c ? ::strtod_l(trimmed.c_str(), &end, c) : ::strtod(trimmed.c_str(), &end);
  // "12abc" stops the parse after two characters and gives NaN rather than 12. An overflowing
  // number still passes as infinity, which num0 turns into 0.
  if (end != trimmed.c_str() + trimmed.size()) return NaN;
  return v;
}

}  // namespace

double jsNumber(const OSCArg* a) {
  if (!a) return NaN;
  if (auto* i = std::get_if<int32_t>(a)) return *i;
  if (auto* f = std::get_if<float>(a)) return *f;
  if (auto* s = std::get_if<std::string>(a)) return parseNumber(*s);
  return NaN;
}

double num0(const OSCArg* a) {
  double v = jsNumber(a);
  return std::isfinite(v) ? v : 0;
}

std::string jsString(const OSCArg* a) {
  if (!a) return "";
  if (auto* i = std::get_if<int32_t>(a)) return std::to_string(*i);
  if (auto* f = std::get_if<float>(a)) return JS::number(*f);
  if (auto* s = std::get_if<std::string>(a)) return *s;
  return "";
}

bool isOne(const OSCArg* a) {
  if (!a) return false;
  if (auto* i = std::get_if<int32_t>(a)) return *i == 1;
  if (auto* f = std::get_if<float>(a)) return *f == 1.0f;
  return false;
}

bool truthy(const OSCArg* a) {
  if (!a) return false;
  if (auto* i = std::get_if<int32_t>(a)) return *i != 0;
  if (auto* f = std::get_if<float>(a)) return *f != 0 && !std::isnan(*f);
  if (auto* s = std::get_if<std::string>(a)) return !s->empty();
  return true;
}

}  // namespace marovek
