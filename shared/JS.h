// JS: the JSON value every program writes and reads. Objects keep their pairs in the order
// they were built or read; numbers are doubles and are written the way JavaScript prints them,
// so the bytes that reach the phone, the children and the app are fixed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace marovek {

class JS {
 public:
  enum class Kind : uint8_t { Bool, Num, Str, Arr, Obj, Null };
  using Array = std::vector<JS>;
  using Pair = std::pair<std::string, JS>;
  using Object = std::vector<Pair>;

  // Nesting deeper than this fails a parse instead of exhausting the stack.
  static constexpr int MAX_DEPTH = 256;

  JS() : v_(std::monostate{}) {}
  JS(std::nullptr_t) : v_(std::monostate{}) {}
  JS(bool b) : v_(b) {}
  template <class T>
  requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) JS(T n)
      : v_(static_cast<double>(n)) {}
  JS(std::string s) : v_(std::move(s)) {}
  JS(std::string_view s) : v_(std::string(s)) {}
  JS(const char* s) : v_(std::string(s)) {}
  JS(Array a) : v_(std::move(a)) {}
  JS(Object o) : v_(std::move(o)) {}

  // Constructors by name; an absent argument gives null.
  static JS n(std::optional<double> d) { return d ? JS(*d) : JS(); }
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) static JS n(std::optional<T> i) {
    return i ? JS(static_cast<double>(*i)) : JS();
  }
  template <class T>
  requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) static JS n(T d) {
    return JS(static_cast<double>(d));
  }
  static JS s(std::optional<std::string> t) { return t ? JS(std::move(*t)) : JS(); }
  static JS s(const char* t) { return t ? JS(t) : JS(); }
  static JS nums(const std::vector<double>& list);
  // An array of the texts of any list of strings.
  template <class L>
  static JS strings(const L& list) {
    Array a;
    a.reserve(list.size());
    for (const auto& s : list) a.emplace_back(std::string(s));
    return JS(std::move(a));
  }
  template <class T>
  requires std::is_integral_v<T>
  static JS ints(const std::vector<T>& list) {
    Array a;
    a.reserve(list.size());
    for (T i : list) a.emplace_back(static_cast<double>(i));
    return JS(std::move(a));
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isNull() const { return kind() == Kind::Null; }

  // Accessors never convert: a numeric string has no number and a number has no string.
  std::optional<bool> boolean() const;
  std::optional<double> number() const;
  const std::string* string() const { return std::get_if<std::string>(&v_); }
  const Array* array() const { return std::get_if<Array>(&v_); }
  const Object* object() const { return std::get_if<Object>(&v_); }
  // The value of the last pair with this key; null when there is none or this is no object.
  const JS* operator[](std::string_view key) const;

  // Compact JSON text, no white space anywhere.
  std::string text() const;
  void write(std::string& out) const;
  static std::string number(double d);
  static void number(double d, std::string& out);
  // Indented text: one member or element per line, `indent` spaces per level, "key": value,
  // members in stored order; empty objects and arrays stay compact.
  static std::string pretty(const JS& value, int indent, int level = 0);
  // Appends the quoted text; bytes that are not UTF-8 are written as U+FFFD.
  static void quote(std::string_view s, std::string& out);

  // The one value the whole text holds (white space around it allowed), or nothing.
  static std::optional<JS> parse(std::string_view text);

  // Equal exactly when the compact texts are equal.
  friend bool operator==(const JS& a, const JS& b);

 private:
  // Index order matches Kind.
  std::variant<bool, double, std::string, Array, Object, std::monostate> v_;
  friend class JSParser;
};

// Tolerant readers: a missing key (nullptr) or an odd type gives a usable value, converted the
// way JavaScript's own conversions would.
std::string jsStr(const JS* v);
std::optional<double> jsNumOpt(const JS* v);
double jsNum(const JS* v);
int64_t jsInt32(const JS* v);
double jsOr(double a, double b);
inline std::string jsStr(const JS& v) { return jsStr(&v); }
inline std::optional<double> jsNumOpt(const JS& v) { return jsNumOpt(&v); }
inline double jsNum(const JS& v) { return jsNum(&v); }
inline int64_t jsInt32(const JS& v) { return jsInt32(&v); }

// Note-detection focus names; index 0 is the default.
inline constexpr std::array<std::string_view, 3> FOCI = {"all", "bass", "melody"};

}  // namespace marovek
