/*
 * Reads loosely typed JSON values into C++ ones: the integer reader builds on the number reader,
 * and the message reader on both, so a missing or misshapen value ends as nothing, false or an
 * empty list.
 */
#include "shared/JSRead.h"

#include <algorithm>
#include <cmath>

namespace marovek {

const JS::Array* jarr(const JS* v) { return v ? v->array() : nullptr; }

const JS::Object* jdict(const JS* v) { return v ? v->object() : nullptr; }

std::optional<double> jnum(const JS* v) {
  if (!v) return std::nullopt;
  if (auto b = v->boolean()) return *b ? 1.0 : 0.0;
  return v->number();
}

std::optional<int64_t> jint(const JS* v) {
  auto n = jnum(v);
  if (!n || !std::isfinite(*n)) return std::nullopt;
  // Truncating before the range check lets -0.5 read as 0.
  double t = std::trunc(*n);
  // 2^63 itself does not fit; every double below it does.
  if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(t);
}

bool jtruthy(const JS* v) {
  if (!v) return false;
  switch (v->kind()) {
    case JS::Kind::Null:
      return false;
    case JS::Kind::Bool:
      return *v->boolean();
    case JS::Kind::Num:
      return *v->number() != 0;
    case JS::Kind::Str:
      return !v->string()->empty();
    default:
      return true;
  }
}

std::vector<std::vector<uint8_t>> jmsgs(const JS* v) {
  std::vector<std::vector<uint8_t>> out;
  const JS::Array* list = jarr(v);
  if (!list) return out;
  for (const JS& m : *list) {
    const JS::Array* bytes = m.array();
    if (!bytes) continue;
    // The message is added before its elements are read, so an array without usable numbers still
    // gives an empty message.
    auto& msg = out.emplace_back();
    for (const JS& b : *bytes) {
      if (!jnum(&b)) continue;
      auto i = jint(&b);
      if (!i) continue;
      // Clamping must precede the narrowing: 300 becomes 255, where a bare cast would give 44.
      msg.push_back(static_cast<uint8_t>(std::clamp<int64_t>(*i, 0, 255)));
    }
  }
  return out;
}

}  // namespace marovek
