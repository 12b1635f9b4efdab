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

struct Database {
  std::unordered_map<std::string, DBTrack> byPath;  // path key (raw "pfil" bytes, even) → track
  std::vector<std::string> order;                   // path keys in file order
};

// Parses the bytes of a database file. A later track with the same path key replaces the
// earlier one in the earlier position; tracks without a usable path are dropped.
Database parseDatabase(std::string_view bytes);

// The database of ROOT() + "database V2". Re-read only when the file's modification time
// changed; an unreadable or absent file gives the last good result (empty before the first).
std::shared_ptr<const Database> database();

}  // namespace marovek::Library
