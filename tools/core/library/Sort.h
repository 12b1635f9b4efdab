#pragma once
// How a track list is ordered, and the track sort.
#include <optional>
#include <string>
#include <vector>

#include "tools/core/library/Track.h"

namespace marovek::Library {

struct Sort {
  std::string col;                  // "bpm", "key", "song", "artist" or "comment"
  bool rev = false;                 // reversed
  std::optional<std::string> file;  // the column Serato's own crate file names ("tvcn")

  bool operator==(const Sort&) const = default;
};

// Sorts in place by sort.col, ties by the lower n, then by position; reversed whole when
// sort.rev. An unknown column leaves the list as it is (not reversed either).
void sortTracks(std::vector<Track>& tracks, const Sort& sort);

// The BPM value used by the sort: the whole number of the BPM text when above 0, else infinity.
double bpmValue(const std::string& b);

}  // namespace marovek::Library
