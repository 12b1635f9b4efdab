// What the preset editor lists and shows, worked out from the model's preset list and the
// tracks the user added. Plain values, rebuilt on every change of either.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/app/Status.h"

namespace marovek::app {

struct TrackItem {
  std::string file;  // also the row's identity
  std::string title;
  std::string subtitle;
  const std::string& id() const { return file; }
  bool operator==(const TrackItem&) const = default;
};

// The last path component without its last extension ("a.tar.gz" → "a.tar").
std::string fileStem(std::string_view path);

class PresetRows {
 public:
  // Tracks added by the user: path → key text. std::map orders paths by UTF-8 bytes, which is
  // code point order.
  using Extra = std::map<std::string, std::string>;

  // Both are read, not copied: they must outlive the rows.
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
  // The header's title: the first row's title for the path, else the file name.
  std::string title(std::string_view path) const;

 private:
  const std::optional<PresetList>& list_;
  const Extra& extra_;
  std::vector<TrackItem> items_;
  // The last path asked of preset(): the editor asks for the selected track many times.
  mutable std::optional<std::pair<std::string, const PresetList::Item*>> lastPreset_;
};

}  // namespace marovek::app

template <>
struct std::hash<marovek::app::TrackItem> {
  size_t operator()(const marovek::app::TrackItem& item) const noexcept;
};
