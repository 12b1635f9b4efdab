/*
 * Sorts tracks or rows by one named column, forwards or reversed. Both sortTracks and sortRows
 * hand sortOrder a function that yields a row's view; it works out the sort values, sorts
 * positions instead of rows, and returns them for the caller to rearrange its own storage. A
 * column name that is not recognised means no sorting at all, not even a reversal.
 */
#include "tools/core/library/Sort.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <unordered_map>

#include "tools/core/library/Collation.h"
#include "tools/core/library/Keys.h"
#include "tools/core/library/Rule.h"

namespace marovek::Library {

namespace {

enum class Col { bpm, key, song, artist, comment };

std::optional<Col> column(const std::string& name) {
  if (name == "bpm") return Col::bpm;
  if (name == "key") return Col::key;
  if (name == "song") return Col::song;
  if (name == "artist") return Col::artist;
  if (name == "comment") return Col::comment;
  return std::nullopt;
}

// The positions of `count` rows in the order the sort puts them; `row(i)` gives row i's view.
// Every sort value is worked out once per row, not per comparison, and held compactly: a list
// of 100,000 rows is sorted beside itself.
template <class Row>
std::vector<uint32_t> sortOrder(size_t count, const Row& row, Col col, bool rev) {
  std::vector<int32_t> n(count);
  std::vector<double> bpm;
  std::vector<float> rank;
  std::vector<std::string> text;                  // the collation key of the sorted column's text
  std::unordered_map<uint32_t, std::string> odd;  // of a key no rank is known for (by BPM)
  if (col == Col::bpm || col == Col::key) {
    bpm.resize(count);
    rank.resize(count);
  } else {
    text.resize(count);
  }
  for (size_t i = 0; i < count; ++i) {
    const RowView t = row(i);
    n[i] = t.n;
    if (col == Col::bpm || col == Col::key) {
      bpm[i] = bpmValue(t.b);
      rank[i] = static_cast<float>(camelotRank(t.k));
      // Filled only for a BPM sort, which settles equal BPM and rank 99 by key text; a key sort
      // goes from rank to BPM and never reads it.
      if (col == Col::bpm && rank[i] == 99)
        odd.emplace(static_cast<uint32_t>(i), lcKey(t.k, false));
    } else {
      text[i] = lcKey(col == Col::song ? t.t : (col == Col::artist ? t.a : t.c), true);
    }
  }
  // -1, 0 or 1 as the comparator orders positions i and j.
  auto compare = [&](uint32_t i, uint32_t j) -> int {
    switch (col) {
      case Col::bpm:
        if (bpm[i] != bpm[j]) return bpm[i] < bpm[j] ? -1 : 1;
        if (rank[i] != rank[j]) return rank[i] < rank[j] ? -1 : 1;
        // The ranks are equal by now, so both rows are at 99 and both have an entry in odd for
        // at() to find.
        if (rank[i] == 99) {
          const std::string& a = odd.at(i);
          const std::string& b = odd.at(j);
          return a < b ? -1 : (b < a ? 1 : 0);
        }
        return 0;
      case Col::key:
        if (rank[i] != rank[j]) return rank[i] < rank[j] ? -1 : 1;
        if (bpm[i] != bpm[j]) return bpm[i] < bpm[j] ? -1 : 1;
        return 0;
      default:
        return text[i] < text[j] ? -1 : (text[j] < text[i] ? 1 : 0);
    }
  };
  std::vector<uint32_t> idx(count);
  std::iota(idx.begin(), idx.end(), uint32_t{0});
  // Ties fall to n and then to the position, so no two rows compare equal and the unstable
  // std::sort still gives one definite result.
  std::sort(idx.begin(), idx.end(), [&](uint32_t i, uint32_t j) {
    const int c = compare(i, j);
    if (c != 0) return c < 0;
    if (n[i] != n[j]) return n[i] < n[j];
    return i < j;
  });
  // Reversing the finished order flips ties too: rows equal in the sorted values with n 1 and 2
  // come out as 2, 1.
  if (rev) std::reverse(idx.begin(), idx.end());
  return idx;
}

}  // namespace

double bpmValue(std::string_view b) {
  const std::optional<double> v = wholeNumber(b);
  if (v && *v > 0) return *v;
  // Infinity puts rows without a positive whole number after the others in a forward BPM sort; two
  // of them compare equal and go on to the key.
  return std::numeric_limits<double>::infinity();
}

void sortTracks(std::vector<Track>& tracks, const Sort& sort) {
  const auto col = column(sort.col);
  if (!col) return;
  const auto idx = sortOrder(
      tracks.size(),
      [&](size_t i) {
        const Track& t = tracks[i];
        return RowView{t.n, {}, t.path, t.t, t.a, t.b, t.k, t.c, t.p};
      },
      *col, sort.rev);
  std::vector<Track> out;
  out.reserve(tracks.size());
  // idx holds each position once, so no track is moved from twice.
  for (uint32_t i : idx) out.push_back(std::move(tracks[i]));
  tracks = std::move(out);
}

void sortRows(Rows& rows, const Sort& sort, const std::vector<uint32_t>* only) {
  const auto col = column(sort.col);
  if (!col) {
    // Without a sort column the selection still applies, passed on as it was given.
    if (only) rows.keep(*only);
    return;
  }
  const size_t count = only ? only->size() : rows.size();
  auto order = sortOrder(
      count, [&](size_t i) { return rows[only ? (*only)[i] : i]; }, *col, sort.rev);
  // Positions within the selection become row numbers: with only = {4, 9, 2}, the order {2, 0, 1}
  // turns into {2, 4, 9}.
  if (only)
    for (uint32_t& i : order) i = (*only)[i];
  rows.keep(std::move(order));
}

}  // namespace marovek::Library
