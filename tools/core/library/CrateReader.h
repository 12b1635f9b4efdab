#pragma once
// The track list of one crate or smart crate, and of the whole library.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tools/core/library/FileCrate.h"
#include "tools/core/library/Rows.h"
#include "tools/core/library/Sort.h"
#include "tools/core/library/Track.h"

namespace marovek::Library {

struct CrateTracks {
  std::string name;
  bool smart = false;
  Sort sort;
  std::vector<Track> tracks;
};

// The same with the rows held compactly, as an open list holds them.
struct CrateRows {
  std::string name;
  bool smart = false;
  Sort sort;
  Rows rows;
  // The crates whose file ends inside a record: that record is left out, the whole ones before
  // it are read.
  std::vector<std::string> cut;
};

// Raised when the one crate file to read cannot be read.
struct CrateNotFound : std::runtime_error {
  explicit CrateNotFound(const std::string& id) : std::runtime_error("crate not found: " + id) {}
};

// Reads the crate (or "smart:<name>"), joined with the track database and sorted by BPM. With
// a panel list and Serato's "include sub-crates" preference, sub-crates' tracks follow. An id
// that is not a plain file name is never opened (it reads as an unreadable file).
CrateTracks crate(std::string_view id,
                  const std::optional<std::vector<FileCrate>>& list = std::nullopt);
CrateRows crateRows(std::string_view id,
                    const std::optional<std::vector<FileCrate>>& list = std::nullopt);

// Every track of the database whose file is not missing, sorted by BPM.
std::vector<Track> allTracks();
// The same as compact rows, read from the file a piece at a time and not kept: the whole
// library's rows are read with little more memory than they take. When the file cannot be read
// to its end, the last good reading of the database (database()).
Rows allRows();

}  // namespace marovek::Library
