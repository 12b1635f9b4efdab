#include "tools/app/PresetRows.h"

namespace marovek::app {

std::string fileStem(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (size_t slash = path.rfind('/'); slash != std::string_view::npos && path.size() > 1)
    path.remove_prefix(slash + 1);
  size_t dot = path.rfind('.');
  if (dot != std::string_view::npos && dot > 0 && dot + 1 < path.size()) path = path.substr(0, dot);
  return std::string(path);
}

PresetRows::PresetRows(const std::optional<PresetList>& list, const Extra& extra)
    : list_(list), extra_(extra) {
  if (list_) {
    presetAt_.reserve(list_->presets.size());
    for (size_t i = 0; i < list_->presets.size(); ++i)
      presetAt_.try_emplace(list_->presets[i].file, i);
    for (size_t i = 0; i < list_->decks.size(); ++i)
      if (!list_->decks[i].file.empty()) deckAt_.try_emplace(list_->decks[i].file, i);
  }
  items_.reserve(extra_.size() + (list_ ? list_->presets.size() + list_->decks.size() : 0));
  rowAt_.reserve(items_.capacity());
  // A track in two decks gives two rows: decks are not compared with each other.
  if (list_)
    for (size_t i = 0; i < list_->decks.size(); ++i) {
      const PresetList::Deck& d = list_->decks[i];
      if (d.file.empty()) continue;
      std::string subtitle = "DECK " + std::to_string(i + 1);
      if (!d.artist.empty()) subtitle += " \u00B7 " + d.artist;
      items_.push_back({d.file, d.title.empty() ? fileStem(d.file) : d.title, std::move(subtitle)});
    }
  for (size_t i = 0; i < items_.size(); ++i) rowAt_.try_emplace(items_[i].file, i);
  auto candidate = [&](const std::string& path) {
    if (rowAt_.count(path)) return;
    const PresetList::Item* p = preset(path);
    std::string subtitle = p ? std::to_string(p->k.size()) + " notes \u00B7 cue " +
                                   std::to_string(p->c + 1)
                             : "No preset";
    items_.push_back({path, fileStem(path), std::move(subtitle)});
    // The view points into the row just added, which the reserve keeps in place.
    rowAt_.emplace(items_.back().file, items_.size() - 1);
  };
  for (const auto& [path, key] : extra_) candidate(path);
  if (list_)
    for (const PresetList::Item& p : list_->presets) candidate(p.file);
}

const PresetList::Item* PresetRows::preset(std::string_view path) const {
  auto it = presetAt_.find(path);
  return it == presetAt_.end() ? nullptr : &list_->presets[it->second];
}

std::optional<int> PresetRows::deckOf(std::string_view path) const {
  auto it = deckAt_.find(path);
  if (it == deckAt_.end()) return std::nullopt;
  return static_cast<int>(it->second);
}

std::string PresetRows::keyText(std::string_view path) const {
  if (auto d = deckOf(path); d && !list_->decks[static_cast<size_t>(*d)].key.empty())
    return list_->decks[static_cast<size_t>(*d)].key;
  if (const PresetList::Item* p = preset(path); p && !p->key.empty()) return p->key;
  auto it = extra_.find(std::string(path));
  return it == extra_.end() ? std::string() : it->second;
}

std::string PresetRows::title(std::string_view path) const {
  auto it = rowAt_.find(path);
  return it == rowAt_.end() ? fileStem(path) : items_[it->second].title;
}

}  // namespace marovek::app

size_t std::hash<marovek::app::TrackItem>::operator()(
    const marovek::app::TrackItem& item) const noexcept {
  size_t h = std::hash<std::string>()(item.file);
  for (const std::string* s : {&item.title, &item.subtitle})
    h = h * 1000003u ^ std::hash<std::string>()(*s);
  return h;
}
