#pragma once

#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "shared/JS.h"

namespace marovek {

// One request of the local HTTP API, as the server parsed it.
struct HttpReq {
  std::string method;  // first word of the request line, case kept
  std::string path;    // percent-decoded; the raw target when it does not parse
  std::map<std::string, std::string> query;    // first value of a name wins
  std::map<std::string, std::string> headers;  // names lower-cased, values trimmed
  std::string body;

  // A query parameter, the empty text when absent.
  std::string param(const std::string& name) const {
    auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
  }
};

// A reply's JSON body: a value, or the text of one already written (the status reply, asked
// for at every poll of the app, is written straight from the core's state). Copies of a
// written body share its text.
class HttpBody {
 public:
  HttpBody(JS value) : v_(std::move(value)) {}
  template <class T>
  requires(std::constructible_from<JS, T> && !std::same_as<std::remove_cvref_t<T>, JS>)
  HttpBody(T&& value) : v_(JS(std::forward<T>(value))) {}
  // Compact JSON text, as JS::text() writes it.
  static HttpBody written(std::string text) {
    HttpBody b{JS()};
    b.v_ = Text{std::make_shared<const std::string>(std::move(text))};
    return b;
  }

  std::string text() const {
    if (const auto* t = std::get_if<Text>(&v_)) return *t->s;
    return std::get<JS>(v_).text();
  }
  // The text, shared with the body when written.
  std::shared_ptr<const std::string> shared() const {
    if (const auto* t = std::get_if<Text>(&v_)) return t->s;
    return std::make_shared<const std::string>(std::get<JS>(v_).text());
  }
  // The value; written text is read back (tests look into replies this way).
  JS value() const {
    if (const auto* t = std::get_if<Text>(&v_)) return JS::parse(*t->s).value_or(JS());
    return std::get<JS>(v_);
  }

 private:
  struct Text {
    std::shared_ptr<const std::string> s;
  };
  std::variant<JS, Text> v_;
};

// Answers one request: a status and an optional JSON body. Call it exactly once, from any
// queue; later calls are ignored.
using HttpReply = std::function<void(int status, std::optional<HttpBody> body)>;

}  // namespace marovek
