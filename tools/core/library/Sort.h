#pragma once
// How a track list is ordered, and the track sort.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/core/library/Rows.h"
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
// The same for a list's compact rows: they are put in order without moving their texts. With
// `only`, the rows it names alone are kept, in their sorted order.
void sortRows(Rows& rows, const Sort& sort, const std::vector<uint32_t>* only = nullptr);

// The BPM value used by the sort: the whole number of the BPM text when above 0, else infinity.
double bpmValue(std::string_view b);

}  // namespace marovek::Library
