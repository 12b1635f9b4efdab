#pragma once
// A preferences domain: the XML property list $HOME/Library/Preferences/<domain>.plist.
// Read whole on every call (no caching); written whole and atomically.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace marovek {

class Preferences {
 public:
  struct Value;
  struct Entry;
  using Array = std::vector<Value>;
  using Dict = std::vector<Entry>;  // in file order; a later duplicate key wins on lookup
  using Data = std::vector<uint8_t>;
  struct Date {
    int64_t seconds = 0;  // since 1970-01-01 00:00:00 UTC
    bool operator==(const Date&) const = default;
  };
  struct Value {
    std::variant<bool, int64_t, double, std::string, Data, Date, Array, Dict> v;
    bool operator==(const Value&) const;
  };
  struct Entry {
    std::string key;
    Value value;
    bool operator==(const Entry&) const = default;
  };

  // What set() does with an existing file that holds no property list it can take: leaves it
  // alone (another program's domain, which may hold what this reader does not know), or keeps
  // its bytes beside it and starts the domain anew (a domain only this program writes).
  enum class Damaged { leftAlone, keptAsideAndReplaced };

  explicit Preferences(std::string domain, Damaged damaged = Damaged::leftAlone);

  // The file of a domain; empty for a domain that is not a plain file name.
  static std::string path(std::string_view domain);

  // The top-level dictionary; nothing when the file is missing, malformed or not a dictionary.
  std::optional<Dict> read() const;
  // One top-level value; nothing when the domain or the key is missing.
  std::optional<Value> value(std::string_view key) const;
  // The value as a text: numbers in decimal, flags as 1 or 0, texts unchanged.
  std::optional<std::string> text(std::string_view key) const;

  // Replaces the whole domain. False when it could not be written; the old file then stays.
  bool write(const Dict& root) const;
  // Sets one top-level key, keeping the others. A missing file starts empty; one that could not
  // be read (no permission, an I/O error, no plain file in its place) is left alone and false is
  // returned; a damaged one (no property list, not a dictionary) is too, or, as the domain was
  // made to, kept beside it as "<file>.unreadable-<UTC time>" and the domain starts empty.
  bool set(std::string_view key, Value value) const;

  // The XML property-list text ↔ value; parse gives nothing for malformed text.
  static std::optional<Value> parse(std::string_view xml);
  static std::string serialize(const Value& root);
  static std::string textOf(const Value& value);

 private:
  std::string domain_;
  Damaged damaged_;
};

}  // namespace marovek
