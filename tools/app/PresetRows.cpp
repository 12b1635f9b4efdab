#include "tools/app/PresetRows.h"

#include <algorithm>
#include <cstdio>

namespace marovek::app {

std::string fileStem(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (size_t slash = path.rfind('/'); slash != std::string_view::npos && path.size() > 1)
    path.remove_prefix(slash + 1);
  size_t dot = path.rfind('.');
  if (dot != std::string_view::npos && dot > 0 && dot + 1 < path.size()) path = path.substr(0, dot);
  return std::string(path);
}

namespace {

// Paths seen while the rows are built, each with its first stored preset and whether a row
// has it already: one open-addressed table, no allocation per path.
class PathTable {
 public:
  struct Entry {
    std::string_view path;
    int32_t preset = -1;
    bool listed = false;
  };
  explicit PathTable(size_t expected) {
    size_t cap = 16;
    while (cap < expected * 2) cap <<= 1;
    slots_.assign(cap, -1);
    entries_.reserve(expected);
  }
  static size_t hash(std::string_view path) { return std::hash<std::string_view>()(path); }
  Entry& at(std::string_view path) { return at(path, hash(path)); }
  Entry& at(std::string_view path, size_t h) {
    size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      int32_t& slot = slots_[i];
      if (slot < 0) {
        if (entries_.size() * 2 >= slots_.size()) {
          grow();
          return at(path, h);
        }
        slot = static_cast<int32_t>(entries_.size());
        entries_.push_back({path});
        return entries_.back();
      }
      if (entries_[size_t(slot)].path == path) return entries_[size_t(slot)];
    }
  }

 private:
  void grow() {
    std::vector<Entry> old;
    old.swap(entries_);
    slots_.assign(slots_.size() * 2, -1);
    entries_.reserve(old.size() * 2);
    for (const Entry& e : old) at(e.path) = e;
  }
  std::vector<int32_t> slots_;
  std::vector<Entry> entries_;
};

std::string subtitleOf(const PresetList::Item* p) {
  if (!p) return "No preset";
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%zu notes \u00B7 cue %lld", p->k.size(),
                        static_cast<long long>(p->c) + 1);
  return std::string(buf, static_cast<size_t>(std::clamp(n, 0, int(sizeof buf) - 1)));
}

}  // namespace

PresetRows::PresetRows(const std::optional<PresetList>& list, const Extra& extra)
    : list_(list), extra_(extra) {
  const size_t presets = list_ ? list_->presets.size() : 0;
  items_.reserve(extra_.size() + presets + (list_ ? list_->decks.size() : 0));
  PathTable seen(extra_.size() + presets + 8);
  // Each stored path is hashed once, for both passes over the presets.
  std::vector<size_t> hashes(presets);
  for (size_t i = 0; i < presets; ++i) {
    hashes[i] = PathTable::hash(list_->presets[i].file);
    PathTable::Entry& e = seen.at(list_->presets[i].file, hashes[i]);
    if (e.preset < 0) e.preset = static_cast<int32_t>(i);
  }
  // A track in two decks gives two rows: decks are not compared with each other.
  if (list_)
    for (size_t i = 0; i < list_->decks.size(); ++i) {
      const PresetList::Deck& d = list_->decks[i];
      if (d.file.empty()) continue;
      std::string subtitle = "DECK " + std::to_string(i + 1);
      if (!d.artist.empty()) subtitle += " \u00B7 " + d.artist;
      items_.push_back({d.file, d.title.empty() ? fileStem(d.file) : d.title, std::move(subtitle)});
      seen.at(d.file).listed = true;
    }
  auto candidate = [&](const std::string& path, PathTable::Entry& e) {
    if (e.listed) return;
    e.listed = true;
    const PresetList::Item* p = e.preset < 0 ? nullptr : &list_->presets[size_t(e.preset)];
    items_.push_back({path, fileStem(path), subtitleOf(p)});
  };
  for (const auto& [path, key] : extra_) candidate(path, seen.at(path));
  for (size_t i = 0; i < presets; ++i)
    candidate(list_->presets[i].file, seen.at(list_->presets[i].file, hashes[i]));
}

const PresetList::Item* PresetRows::preset(std::string_view path) const {
  if (!list_) return nullptr;
  if (lastPreset_ && lastPreset_->first == path) return lastPreset_->second;
  const PresetList::Item* found = nullptr;
  for (const PresetList::Item& p : list_->presets)
    if (p.file == path) {
      found = &p;
      break;
    }
  lastPreset_.emplace(std::string(path), found);
  return found;
}

std::optional<int> PresetRows::deckOf(std::string_view path) const {
  if (!list_ || path.empty()) return std::nullopt;
  for (size_t i = 0; i < list_->decks.size(); ++i)
    if (list_->decks[i].file == path) return static_cast<int>(i);
  return std::nullopt;
}

std::string PresetRows::keyText(std::string_view path) const {
  if (auto d = deckOf(path); d && !list_->decks[static_cast<size_t>(*d)].key.empty())
    return list_->decks[static_cast<size_t>(*d)].key;
  if (const PresetList::Item* p = preset(path); p && !p->key.empty()) return p->key;
  auto it = extra_.find(std::string(path));
  return it == extra_.end() ? std::string() : it->second;
}

std::string PresetRows::title(std::string_view path) const {
  for (const TrackItem& t : items_)
    if (t.file == path) return t.title;
  return fileStem(path);
}

}  // namespace marovek::app

size_t std::hash<marovek::app::TrackItem>::operator()(
    const marovek::app::TrackItem& item) const noexcept {
  size_t h = std::hash<std::string>()(item.file);
  for (const std::string* s : {&item.title, &item.subtitle})
    h = h * 1000003u ^ std::hash<std::string>()(*s);
  return h;
}
