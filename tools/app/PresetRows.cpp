/*
 * Builds the editor's rows once, in the constructor, and answers lookups by path afterwards.
 * Stored presets enter a hash table of paths first, so that a later row can find its preset; then
 * come the deck rows, the added tracks and the remaining presets. A path that already has a row is
 * not listed again by the last two groups. Rows and table entries are views into the caller's list
 * and map, and refer to each other by index.
 */
#include "tools/app/PresetRows.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace marovek::app {

std::string_view fileStemView(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // A lone "/" is left as it is; "/music/a.mp3/" has lost its trailing slash by now and becomes
  // "a.mp3".
  if (size_t slash = path.rfind('/'); slash != std::string_view::npos && path.size() > 1)
    path.remove_prefix(slash + 1);
  // A dot at either end does not start an extension: ".mp3" and "song." stay whole.
  size_t dot = path.rfind('.');
  if (dot != std::string_view::npos && dot > 0 && dot + 1 < path.size()) path = path.substr(0, dot);
  return path;
}

std::string fileStem(std::string_view path) { return std::string(fileStemView(path)); }

std::string TrackItem::subtitle() const {
  if (deck >= 0) {
    std::string out = "DECK " + std::to_string(deck + 1);
    if (!artist.empty()) out.append(" \u00B7 ").append(artist);
    return out;
  }
  if (!preset) return "No preset";
  // Written by hand: the list writes one per row.
  char buf[64];
  // The buffer cannot overflow: at most 20 digits of count, 14 bytes of middle text and 20
  // characters of cue make 54 of the 64 bytes.
  char* end = std::to_chars(buf, buf + 24, preset->k.size()).ptr;
  static constexpr std::string_view middle = " notes \u00B7 cue ";
  end = std::copy(middle.begin(), middle.end(), end);
  // The largest stored cue still reads one past it, without overflowing.
  const long long cue = static_cast<long long>(preset->c);
  if (cue == std::numeric_limits<long long>::max()) {
    constexpr std::string_view past = "9223372036854775808";
    end = std::copy(past.begin(), past.end(), end);
  } else {
    end = std::to_chars(end, buf + sizeof buf, cue + 1).ptr;
  }
  return std::string(buf, end);
}

bool TrackItem::operator==(const TrackItem& o) const {
  if (file != o.file || title != o.title || (deck >= 0) != (o.deck >= 0)) return false;
  if (deck >= 0) return deck == o.deck && artist == o.artist;
  // With a preset missing on either side, the rows are equal only if both lack one.
  if (!preset || !o.preset) return preset == o.preset;
  return preset->k.size() == o.preset->k.size() && preset->c == o.preset->c;
}

namespace {

size_t hashOf(std::string_view path) { return std::hash<std::string_view>()(path); }

}  // namespace

PresetRows::PresetRows(const std::optional<PresetList>& list, const Extra& extra)
    : list_(list), extra_(extra) {
  const size_t presets = list_ ? list_->presets.size() : 0;
  const size_t decks = list_ ? list_->decks.size() : 0;
  items_.reserve(extra_.size() + presets + decks);
  // The size is a power of two, so that a mask can replace the modulo, and at least twice the
  // possible number of paths: 10 give 32 slots. The constructor therefore never triggers grow().
  size_t cap = 16;
  while (cap < (extra_.size() + presets + decks) * 2) cap <<= 1;
  slots_.assign(cap, -1);
  paths_.reserve(extra_.size() + presets + decks);

  // The presets' entries by index, for the last pass: each stored path is looked up once.
  std::vector<int32_t> entry(presets);
  for (size_t i = 0; i < presets; ++i) {
    const std::string& file = list_->presets[i].file;
    Path& p = at(file, hashOf(file));
    // When a path is stored twice, the first preset wins.
    if (p.preset < 0) p.preset = static_cast<int32_t>(i);
    entry[i] = static_cast<int32_t>(&p - paths_.data());
  }
  auto row = [&](Path& p, TrackItem item) {
    // Taken before the push, the size is the new row's index; a second deck with the same path
    // leaves it alone.
    if (p.row < 0) p.row = static_cast<int32_t>(items_.size());
    items_.push_back(item);
  };
  // A track in two decks gives two rows: decks are not compared with each other.
  for (size_t i = 0; i < decks; ++i) {
    const PresetList::Deck& d = list_->decks[i];
    if (d.file.empty()) continue;
    row(at(d.file, hashOf(d.file)),
        {d.file, d.title.empty() ? fileStemView(d.file) : std::string_view(d.title),
         static_cast<int>(i), d.artist, nullptr});
  }
  auto candidate = [&](std::string_view path, Path& p) {
    if (p.row >= 0) return;
    const PresetList::Item* stored = p.preset < 0 ? nullptr : &list_->presets[size_t(p.preset)];
    row(p, {path, fileStemView(path), -1, {}, stored});
  };
  // Added tracks come in map order, then presets in stored order. One that is both appears among
  // the added tracks, but still carries its preset.
  for (const auto& [path, key] : extra_) candidate(path, at(path, hashOf(path)));
  for (size_t i = 0; i < presets; ++i)
    candidate(list_->presets[i].file, paths_[size_t(entry[i])]);
}

// Finds the path's entry or appends one, probing slot by slot from its hash. The reference holds
// only until `paths_` reallocates.
PresetRows::Path& PresetRows::at(std::string_view path, size_t hash) {
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    int32_t& slot = slots_[i];
    if (slot < 0) {
      // At most half the slots are filled, so every probe ends at a free one. With 16 slots the
      // ninth path doubles the table. Growing replaces the slots, which invalidates `slot`, so the
      // search starts again.
      if (paths_.size() * 2 >= slots_.size()) {
        grow();
        return at(path, hash);
      }
      slot = static_cast<int32_t>(paths_.size());
      paths_.push_back({path});
      return paths_.back();
    }
    if (paths_[size_t(slot)].path == path) return paths_[size_t(slot)];
  }
}

const PresetRows::Path* PresetRows::find(std::string_view path) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = hashOf(path) & mask;; i = (i + 1) & mask) {
    int32_t slot = slots_[i];
    // A free slot proves the path absent, because entries are never removed.
    if (slot < 0) return nullptr;
    if (paths_[size_t(slot)].path == path) return &paths_[size_t(slot)];
  }
}

void PresetRows::grow() {
  slots_.assign(slots_.size() * 2, -1);
  const size_t mask = slots_.size() - 1;
  // The stored paths are distinct, so only a free slot is sought and no texts are compared.
  // Indexes into `paths_` stay the same.
  for (size_t n = 0; n < paths_.size(); ++n) {
    size_t i = hashOf(paths_[n].path) & mask;
    while (slots_[i] >= 0) i = (i + 1) & mask;
    slots_[i] = static_cast<int32_t>(n);
  }
}

const PresetList::Item* PresetRows::preset(std::string_view path) const {
  const Path* p = find(path);
  return p && p->preset >= 0 ? &list_->presets[size_t(p->preset)] : nullptr;
}

std::optional<int> PresetRows::deckOf(std::string_view path) const {
  // Decks without a track have an empty file, which an empty path would otherwise match.
  if (!list_ || path.empty()) return std::nullopt;
  for (size_t i = 0; i < list_->decks.size(); ++i)
    if (list_->decks[i].file == path) return static_cast<int>(i);
  return std::nullopt;
}

std::string PresetRows::keyText(std::string_view path) const {
  // An empty key text counts as none and passes on to the next source. A deck index implies that
  // `list_` holds a value.
  if (auto d = deckOf(path); d && !list_->decks[static_cast<size_t>(*d)].key.empty())
    return list_->decks[static_cast<size_t>(*d)].key;
  if (const PresetList::Item* p = preset(path); p && !p->key.empty()) return p->key;
  auto it = extra_.find(std::string(path));
  return it == extra_.end() ? std::string() : it->second;
}

int PresetRows::rowOf(std::string_view path) const {
  const Path* p = find(path);
  return p ? p->row : -1;
}

std::string PresetRows::title(std::string_view path) const {
  const Path* p = find(path);
  return std::string(p && p->row >= 0 ? items_[size_t(p->row)].title : fileStemView(path));
}

}  // namespace marovek::app

size_t std::hash<marovek::app::TrackItem>::operator()(
    const marovek::app::TrackItem& item) const noexcept {
  // Over what equality compares: the texts, and what the subtitle is written from.
  std::hash<std::string_view> text;
  size_t h = text(item.file) * 1000003u ^ text(item.title);
  if (item.deck >= 0) return (h * 1000003u ^ size_t(item.deck)) * 1000003u ^ text(item.artist);
  // Rows without a preset differ only by file and title, so one constant serves them all.
  if (!item.preset) return h * 1000003u ^ 0x9e3779b9u;
  return (h * 1000003u ^ item.preset->k.size()) * 1000003u ^ size_t(item.preset->c);
}
