// Strict decoding of the core's JSON replies into the app's records: a required field must be
// present with a value of its type, an optional one is absent only when missing or null, a
// value of the wrong type fails the whole outermost record, unknown keys are ignored and
// nothing is defaulted.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/JS.h"

namespace marovek::app {

inline bool decodeValue(const JS& v, bool& out) {
  auto b = v.kind() == JS::Kind::Bool ? v.boolean() : std::nullopt;
  if (!b) return false;
  out = *b;
  return true;
}

// Integral and within 64 bits: 3 and 3.0 decode, 2.5 does not.
inline bool decodeValue(const JS& v, int64_t& out) {
  if (v.kind() != JS::Kind::Num) return false;
  double d = *v.number();
  if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 ||
      d >= 9223372036854775808.0)
    return false;
  out = static_cast<int64_t>(d);
  return true;
}

inline bool decodeValue(const JS& v, double& out) {
  if (v.kind() != JS::Kind::Num) return false;
  out = *v.number();
  return true;
}

inline bool decodeValue(const JS& v, std::string& out) {
  const std::string* s = v.string();
  if (!s) return false;
  out = *s;
  return true;
}

template <class T>
bool decodeValue(const JS& v, std::vector<T>& out) {
  const JS::Array* a = v.array();
  if (!a) return false;
  out.clear();
  out.reserve(a->size());
  for (const JS& e : *a) {
    T item{};
    if (!decodeValue(e, item)) return false;
    out.push_back(std::move(item));
  }
  return true;
}

template <class T>
bool decodeValue(const JS& v, std::map<std::string, T>& out) {
  const JS::Object* o = v.object();
  if (!o) return false;
  out.clear();
  for (const auto& [key, value] : *o) {
    T item{};
    if (!decodeValue(value, item)) return false;
    out.insert_or_assign(key, std::move(item));
  }
  return true;
}

// The fields of one JSON object; `ok` turns false at the first field that breaks the rules.
class Fields {
 public:
  explicit Fields(const JS& v) : obj_(v.object() ? &v : nullptr), ok(obj_ != nullptr) {}

  template <class T>
  void req(std::string_view key, T& out) {
    if (!ok) return;
    const JS* v = (*obj_)[key];
    if (!v || v->isNull() || !decodeValue(*v, out)) ok = false;
  }

  template <class T>
  void opt(std::string_view key, std::optional<T>& out) {
    if (!ok) return;
    out.reset();
    const JS* v = (*obj_)[key];
    if (!v || v->isNull()) return;
    T item{};
    if (!decodeValue(*v, item)) {
      ok = false;
      return;
    }
    out = std::move(item);
  }

 private:
  const JS* obj_;

 public:
  bool ok;
};

// Parses body and decodes the outermost record; nothing unless the whole of it decodes.
template <class T>
std::optional<T> decodeBody(std::string_view body) {
  std::optional<JS> v = JS::parse(body);
  if (!v) return std::nullopt;
  T out{};
  if (!decodeValue(*v, out)) return std::nullopt;
  return out;
}

}  // namespace marovek::app
