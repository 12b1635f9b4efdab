#pragma once
// Finding what a recognised screen row names: one of Serato's special rows, a crate of a list or
// a track of the open list. Recognised texts carry typical misreadings (an icon read as a letter,
// 0 for o, 1 and i for l, look-alike letters swapped, names cut short), so texts are reduced to
// comparison keys and compared with a weighted edit distance. Texts are counted in user-perceived
// characters and compared under canonical equivalence.
#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/core/library/Rows.h"

namespace marovek::Library {

// One entry of a crate list as the matching sees it.
struct Crate {
  std::string id;
  std::string name;
  bool smart = false;
  bool special = false;  // one of Serato's special rows rather than a crate

  Crate() = default;
  Crate(std::string id, std::string name) : id(std::move(id)), name(std::move(name)) {}
  Crate(std::string id, std::string name, bool smart, bool special)
      : id(std::move(id)), name(std::move(name)), smart(smart), special(special) {}
  bool operator==(const Crate&) const = default;
};

// One recognised screen row: its text, position (y grows downwards) and icon class
// (1 smart crate, 0 ordinary crate, -1 undecided; absent when the watcher sent none).
struct Row {
  std::string t;
  double x = 0;
  double y = 0;
  std::optional<int> s;
};

// Serato's special rows; the position is the special row number.
inline constexpr std::array<std::string_view, 4> SPECIAL_ROWS = {"All", "iTunes", "Stems",
                                                                 "Apple Music"};

// Canonical forms of every special row that is never a crate.
inline constexpr std::array<std::string_view, 9> SPECIAL = {
    "all", "stems", "ltunes", "applemuslc", "recorded", "prepare", "hlstory", "flles", "browse"};

// Letter pairs that text recognition confuses, in both orders.
inline constexpr std::array<std::string_view, 18> TAIL = {
    "pn", "np", "yv", "vy", "ga", "ag", "go", "og", "qa",
    "aq", "qo", "oq", "jl", "lj", "oa", "ao", "ce", "ec"};

// Lower-cased, keeping only letters, marks and numerals.
std::string norm(std::string_view text);

// norm, then 0 → o, 1 → l, i → l.
std::string canon(std::string_view text);

// Edit distance with look-alike substitutions (TAIL) costing 0.5.
double lev(std::string_view a, std::string_view b);

// The text from its first letter, mark or numeral on ("" when there is none).
std::string stripLead(std::string_view text);

// The text without a leading one-character word ("▸ Techno" → "Techno").
std::string cutIcon(std::string_view text);

// The special row number (0-3) that a recognised text names, or -1.
int specialRow(std::string_view text);

// One matching pass over a crate list: exact, special guard, fuzzy, prefix.
std::optional<Crate> matchCrate1(const std::vector<Crate>& list, std::string_view text);

// matchCrate1, retried without a crate icon read as a letter stuck to the name.
std::optional<Crate> matchCrate(const std::vector<Crate>& list, std::string_view text);

// The number n of the track a recognised track row names: by its leading number unless byTitle,
// else by the longest agreement of the title. Keeps the normalised titles worth keeping. A list
// with an index (indexTracks) is searched through it, else row by row; both give the same row.
std::optional<int> matchTrack(Rows& tracks, bool byTitle, std::string_view text);

// What matchTrack finds a list's rows by, so that a reading costs a few searches rather than a
// walk over every row (a list of 100,000 tracks takes tens of milliseconds to walk): the numbers
// a number cell can name, and the rows whose titles can agree with a reading, in the order of
// their normalised titles (character by character, then by row).
struct TrackIndex {
  std::bitset<10000> numbers;  // the numbers of one to four digits that rows have
  std::vector<uint32_t> heads;   // titles of 6 characters and more
  std::vector<uint32_t> shorts;  // titles of 4 and 5 characters, which agree only whole
  size_t heapBytes() const {
    return (heads.capacity() + shorts.capacity()) * sizeof(uint32_t);
  }
};

// Makes the index of the rows and keeps it with them (Rows::titleIndex): for a list about to be
// opened, off the main queue. It takes a little longer than one match row by row.
void indexTracks(Rows& tracks);

// For tests: the rows whose titles matchTrack has compared with a reading on this thread.
inline thread_local size_t titlesCompared = 0;

// Texts as user-perceived characters (canonically composed), for the alignment's scoring.
struct Chars {
  std::string s;               // the text, canonically composed
  std::vector<uint32_t> at;    // start of every character and the end; empty when one byte each
  size_t size() const { return at.empty() ? s.size() : at.size() - 1; }
  std::string_view operator[](size_t i) const {
    return at.empty() ? std::string_view(s).substr(i, 1)
                      : std::string_view(s).substr(at[i], at[i + 1] - at[i]);
  }
  // The first n characters (all when fewer).
  std::string_view head(size_t n) const;
  bool startsWith(const Chars& prefix) const;
};
Chars chars(std::string_view text);

// Whitespace and newlines trimmed from both ends.
std::string trimmed(std::string_view text);

}  // namespace marovek::Library
