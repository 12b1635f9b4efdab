// Strict decoding of the core's JSON replies into the app's records: a required field must be
// present with a value of its type, an optional one is absent only when missing or null, a
// value of the wrong type fails the whole outermost record, unknown keys are ignored and
// nothing is defaulted.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "shared/JS.h"
#include "tools/app/TextReader.h"

namespace marovek::app {

inline bool decodeValue(const JS& v, bool& out) {
  auto b = v.kind() == JS::Kind::Bool ? v.boolean() : std::nullopt;
  if (!b) return false;
  out = *b;
  return true;
}

// Integral and within 64 bits: 3 and 3.0 decode, 2.5 does not.
inline bool integral(double d, int64_t& out) {
  if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 ||
      d >= 9223372036854775808.0)
    return false;
  out = static_cast<int64_t>(d);
  return true;
}

inline bool decodeValue(const JS& v, int64_t& out) {
  return v.kind() == JS::Kind::Num && integral(*v.number(), out);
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
    // Hinted at the end: replies keep their keys sorted, so each insert is a compare or two.
    out.insert_or_assign(out.end(), key, std::move(item));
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

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// A record's fields in order, keys[i] naming out[i]: an optional member is an optional field,
// any other is required.
template <class... T>
bool decodeFields(const JS& v, const std::array<std::string_view, sizeof...(T)>& keys, T&... out) {
  Fields f(v);
  size_t i = 0;
  auto one = [&](auto& member) {
    if constexpr (IsOptional<std::remove_reference_t<decltype(member)>>::value)
      f.opt(keys[i++], member);
    else
      f.req(keys[i++], member);
  };
  (one(out), ...);
  return f.ok;
}

// The same rules on the fast path (TextReader.h): false also where the text is merely left to
// the tree.
inline bool decodeValue(TextReader& r, bool& out) { return r.boolean(out); }
inline bool decodeValue(TextReader& r, double& out) { return r.number(out); }
inline bool decodeValue(TextReader& r, int64_t& out) {
  if (r.smallInteger(out)) return true;
  double d = 0;
  return r.number(d) && integral(d, out);
}
inline bool decodeValue(TextReader& r, std::string& out) {
  out.clear();
  return r.string(out);
}

// Elements gather on a stack kept per thread and element type, and the list is made once at
// its exact size: no list grows by reallocation while reading.
template <class T>
bool decodeValue(TextReader& r, std::vector<T>& out) {
  if (!r.at('[')) return false;
  out.clear();
  if (r.at(']')) return true;
  if constexpr (std::is_trivially_copyable_v<T>) {
    // Short lists of plain values (the pad grids' rows) stay on this function's stack.
    constexpr size_t LOCAL = 32;
    T local[LOCAL];
    size_t n = 0;
    std::vector<T> spill;
    do {
      T item{};
      if (!decodeValue(r, item)) return false;
      if (n < LOCAL) {
        local[n++] = item;
      } else {
        if (spill.empty()) spill.assign(local, local + LOCAL);
        spill.push_back(item);
      }
    } while (r.at(','));
    if (!r.at(']')) return false;
    if (spill.empty())
      out.assign(local, local + n);
    else
      out = std::move(spill);
    return true;
  }
  thread_local std::vector<T> stack;
  const size_t base = stack.size();
  bool ok = true;
  do {
    T item{};
    ok = decodeValue(r, item);
    if (ok) stack.push_back(std::move(item));
  } while (ok && r.at(','));
  ok = ok && r.at(']');
  if (ok)
    out.assign(std::make_move_iterator(stack.begin() + static_cast<std::ptrdiff_t>(base)),
               std::make_move_iterator(stack.end()));
  stack.resize(base);
  return ok;
}

template <class T>
bool decodeValue(TextReader& r, std::map<std::string, T>& out) {
  if (!r.at('{')) return false;
  out.clear();
  if (r.at('}')) return true;
  do {
    std::string key;
    T item{};
    if (!r.string(key) || !r.at(':') || !decodeValue(r, item)) return false;
    out.insert_or_assign(out.end(), std::move(key), std::move(item));
  } while (r.at(','));
  return r.at('}');
}

template <class T>
bool decodeMember(TextReader& r, std::optional<T>& out) {
  out.reset();
  if (r.null()) return true;
  T item{};
  if (!decodeValue(r, item)) return false;
  out = std::move(item);
  return true;
}

template <class T>
bool decodeMember(TextReader& r, T& out) {
  return decodeValue(r, out);
}

// A record read field by field as the keys come; a field met twice is left to the tree (the
// text's last value counts there).
template <class... T>
bool decodeFields(TextReader& r, const std::array<std::string_view, sizeof...(T)>& keys,
                  T&... out) {
  static_assert(sizeof...(T) <= 64);
  if (!r.at('{')) return false;
  uint64_t seen = 0;
  if (!r.at('}')) {
    std::string buffer;
    std::string_view key;
    do {
      if (!r.key(buffer, key) || !r.at(':')) return false;
      size_t idx = 0;
      while (idx < keys.size() && keys[idx] != key) ++idx;
      if (idx == keys.size()) {
        if (!r.skipValue()) return false;
        continue;
      }
      if (seen >> idx & 1) return false;
      seen |= uint64_t{1} << idx;
      size_t i = 0;
      bool ok = true;
      auto one = [&](auto& member) {
        if (i++ == idx) ok = decodeMember(r, member);
      };
      (one(out), ...);
      if (!ok) return false;
    } while (r.at(','));
    if (!r.at('}')) return false;
  }
  size_t i = 0;
  bool complete = true;
  auto check = [&](auto& member) {
    bool present = seen >> i++ & 1;
    if constexpr (IsOptional<std::remove_reference_t<decltype(member)>>::value) {
      if (!present) member.reset();
    } else {
      complete = complete && present;
    }
  };
  (check(out), ...);
  return complete;
}

// Parses body and decodes the outermost record; nothing unless the whole of it decodes.
template <class T>
std::optional<T> decodeBody(std::string_view body) {
  std::optional<JS> v = JS::parse(body);
  if (!v) return std::nullopt;
  T out{};
  if (!decodeValue(*v, out)) return std::nullopt;
  return out;
}

// decodeBody's result, by the fast path when the text allows it.
template <class T>
std::optional<T> decodeText(std::string_view body) {
  {
    TextReader r(body);
    T out{};
    if (decodeValue(r, out) && r.done()) return out;
  }
  return decodeBody<T>(body);
}

}  // namespace marovek::app
