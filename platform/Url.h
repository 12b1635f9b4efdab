#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marovek {

// A URI reference (RFC 3986): absolute ("http://h:1/p?q#f") or relative ("/p?q"). parse
// checks the whole text against the grammar and percent-decodes the path and the query
// items; anything malformed (a character outside the URI set, a bad escape, a decoded text
// that is not UTF-8) gives no value. '+' is an ordinary character, not a space.
class Url {
 public:
  using Item = std::pair<std::string, std::string>;

  static std::optional<Url> parse(std::string_view reference);

  const std::string& scheme() const { return scheme_; }  // as written; empty if relative
  bool hasAuthority() const { return hasAuthority_; }
  const std::string& host() const { return host_; }  // as written, brackets kept
  const std::string& port() const { return port_; }  // digits as written
  const std::string& path() const { return path_; }  // percent-decoded
  const std::string& rawPath() const { return rawPath_; }
  bool hasQuery() const { return hasQuery_; }
  const std::string& rawQuery() const { return rawQuery_; }
  // The query split at '&', each item at its first '='; names and values decoded, in order.
  // An item without '=' has the empty value. An empty query has no items.
  const std::vector<Item>& queryItems() const { return items_; }
  bool hasFragment() const { return hasFragment_; }
  const std::string& fragment() const { return fragment_; }  // percent-decoded

  // Percent-decoding alone: empty when an escape is malformed or the result is not UTF-8.
  static std::optional<std::string> percentDecode(std::string_view text);

 private:
  std::string scheme_, host_, port_, path_, rawPath_, rawQuery_, fragment_;
  std::vector<Item> items_;
  bool hasAuthority_ = false, hasQuery_ = false, hasFragment_ = false;
};

}  // namespace marovek
