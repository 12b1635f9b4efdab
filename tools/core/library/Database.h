#pragma once
// Serato's track database "database V2", read into per-track records and cached by the file's
// modification time.
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/core/library/DBTrack.h"

namespace marovek::Library {

// Hashes path keys given as std::string or std::string_view alike, so lookups need no copy.
struct PathKeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view key) const { return std::hash<std::string_view>()(key); }
};

struct Database {
  // Path key (raw "pfil" bytes cut to an even length) → track.
  std::unordered_map<std::string, DBTrack, PathKeyHash, std::equal_to<>> byPath;
  // Path keys in file order; views of byPath's own keys, so a Database moves but never copies.
  std::vector<std::string_view> order;

  Database() = default;
  Database(Database&&) = default;
  Database& operator=(Database&&) = default;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
};

// One "otrk" record's payload as a track; false when it has no usable path. `key` is its path
// key, a view into the payload.
bool trackOf(std::string_view otrk, DBTrack& track, std::string_view& key);

// Parses the bytes of a database file. A later track with the same path key replaces the
// earlier one in the earlier position; tracks without a usable path are dropped.
Database parseDatabase(std::string_view bytes);

// The database of ROOT() + "database V2". Re-read only when the file's modification time
// changed; an unreadable or absent file gives the last good result (empty before the first).
// Any thread.
std::shared_ptr<const Database> database();

}  // namespace marovek::Library
