#include "tools/core/library/Sort.h"

#include <algorithm>
#include <limits>
#include <numeric>

#include "tools/core/library/Collation.h"
#include "tools/core/library/Keys.h"
#include "tools/core/library/Rule.h"

namespace marovek::Library {

double bpmValue(const std::string& b) {
  const std::optional<double> v = wholeNumber(std::string_view(b));
  if (v && *v > 0) return *v;
  return std::numeric_limits<double>::infinity();
}

void sortTracks(std::vector<Track>& tracks, const Sort& sort) {
  enum class Col { bpm, key, song, artist, comment };
  Col col;
  if (sort.col == "bpm")
    col = Col::bpm;
  else if (sort.col == "key")
    col = Col::key;
  else if (sort.col == "song")
    col = Col::song;
  else if (sort.col == "artist")
    col = Col::artist;
  else if (sort.col == "comment")
    col = Col::comment;
  else
    return;

  // Every sort value is worked out once per track, not per comparison.
  const size_t count = tracks.size();
  std::vector<double> bpm, rank;
  std::vector<std::string> key(count);
  if (col == Col::bpm || col == Col::key) {
    bpm.resize(count);
    rank.resize(count);
    for (size_t i = 0; i < count; ++i) {
      bpm[i] = bpmValue(tracks[i].b);
      rank[i] = camelotRank(std::string_view(tracks[i].k));
      if (col == Col::bpm && rank[i] == 99) key[i] = lcKey(tracks[i].k, false);
    }
  } else {
    for (size_t i = 0; i < count; ++i) {
      const Track& t = tracks[i];
      key[i] = lcKey(col == Col::song ? t.t : (col == Col::artist ? t.a : t.c), true);
    }
  }

  // -1, 0 or 1 as the comparator orders positions i and j.
  auto compare = [&](size_t i, size_t j) -> int {
    switch (col) {
      case Col::bpm:
        if (bpm[i] != bpm[j]) return bpm[i] < bpm[j] ? -1 : 1;
        if (rank[i] != rank[j]) return rank[i] < rank[j] ? -1 : 1;
        if (rank[i] == 99) return key[i].compare(key[j]) < 0 ? -1 : (key[j] < key[i] ? 1 : 0);
        return 0;
      case Col::key:
        if (rank[i] != rank[j]) return rank[i] < rank[j] ? -1 : 1;
        if (bpm[i] != bpm[j]) return bpm[i] < bpm[j] ? -1 : 1;
        return 0;
      default:
        return key[i] < key[j] ? -1 : (key[j] < key[i] ? 1 : 0);
    }
  };
  std::vector<size_t> idx(count);
  std::iota(idx.begin(), idx.end(), size_t{0});
  std::sort(idx.begin(), idx.end(), [&](size_t i, size_t j) {
    const int c = compare(i, j);
    if (c != 0) return c < 0;
    if (tracks[i].n != tracks[j].n) return tracks[i].n < tracks[j].n;
    return i < j;
  });

  std::vector<Track> out;
  out.reserve(count);
  for (size_t i : idx) out.push_back(std::move(tracks[i]));
  if (sort.rev) std::reverse(out.begin(), out.end());
  tracks = std::move(out);
}

}  // namespace marovek::Library
