// What the preset editor lists and shows, worked out from the model's preset list and the
// tracks the user added. The rows are views into both: building them copies no text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/app/Status.h"

namespace marovek::app {

// One row of the list. Its texts point into the preset list and the added tracks it was made
// from; the subtitle is written out when asked for.
struct TrackItem {
  std::string_view file;   // also the row's identity
  std::string_view title;  // the deck's title, else the file name without its extension
  int deck = -1;           // the row of a deck (from 0), or -1
  std::string_view artist;                   // of the deck's track
  const PresetList::Item* preset = nullptr;  // of a row that is not a deck's

  std::string_view id() const { return file; }
  // "DECK 2 · Artist", "3 notes · cue 1" or "No preset".
  std::string subtitle() const;
  // Equal when the shown texts are.
  bool operator==(const TrackItem& o) const;
};

// The last path component without its last extension ("a.tar.gz" → "a.tar"); a piece of
// `path`.
std::string_view fileStemView(std::string_view path);
std::string fileStem(std::string_view path);

class PresetRows {
 public:
  // Tracks added by the user: path → key text. std::map orders paths by UTF-8 bytes, which is
  // code point order.
  using Extra = std::map<std::string, std::string>;

  // Both are read, not copied: they must outlive the rows and stay unchanged (the added
  // tracks' key texts may change).
  PresetRows(const std::optional<PresetList>& list, const Extra& extra);
  PresetRows(const PresetRows&) = delete;
  PresetRows& operator=(const PresetRows&) = delete;

  const std::vector<TrackItem>& items() const { return items_; }
  // The first stored preset of the path.
  const PresetList::Item* preset(std::string_view path) const;
  // The index of the first deck holding the path.
  std::optional<int> deckOf(std::string_view path) const;
  // Key text of a track: its deck's, else its preset's, else the one found for an added track.
  std::string keyText(std::string_view path) const;
  // The first row of the path, or -1.
  int rowOf(std::string_view path) const;
  // The header's title: the first row's title for the path, else the file name.
  std::string title(std::string_view path) const;

 private:
  // Every path seen, with its first stored preset and its first row: an open-addressed table
  // of indexes into `paths_`, so no path gets a node of its own.
  struct Path {
    std::string_view path;
    int32_t preset = -1;
    int32_t row = -1;
  };
  Path& at(std::string_view path, size_t hash);
  const Path* find(std::string_view path) const;
  void grow();

  const std::optional<PresetList>& list_;
  const Extra& extra_;
  std::vector<TrackItem> items_;
  std::vector<int32_t> slots_;
  std::vector<Path> paths_;
};

}  // namespace marovek::app

template <>
struct std::hash<marovek::app::TrackItem> {
  size_t operator()(const marovek::app::TrackItem& item) const noexcept;
};
