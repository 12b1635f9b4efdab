#include "tests/peers/serato_sim/SeratoModel.h"

#include <algorithm>

#include "shared/JS.h"

namespace marovek::sim {

SeratoModel SeratoModel::defaults() {
  SeratoModel m;
  m.crates = {{"House", false},   {"Techno", false},  {"Новинки", false}, {"Best Of", true},
              {"Диско 80", false}, {"Warm Up", false}, {"Пятница", true},  {"Closing", false},
              {"Vinyl Rips", false}, {"Мой сет", false}, {"Top BPM", true}, {"Edits", false}};
  const char* titles[] = {"Midnight Drive", "Ночной город", "Solar Wind", "Deep Blue",
                          "Звезда", "Running Late", "Golden Hour", "Ритм"};
  const char* artists[] = {"Nova", "Кино", "Lumen", "Aria", "Зорька", "Vector"};
  for (int i = 0; i < 100; ++i) {
    m.tracks.push_back({i + 1, std::string(titles[i % 8]) + " " + std::to_string(i / 8 + 1),
                        artists[i % 6], 118.0 + (i % 12)});
  }
  return m;
}

bool SeratoModel::load(std::string_view json) {
  auto v = JS::parse(json);
  if (!v || !v->object()) return false;
  if (const JS* c = (*v)["crates"]; c && c->array()) {
    crates.clear();
    for (const JS& e : *c->array()) {
      if (!e.object()) continue;
      crates.push_back({jsStr(e["name"]), e["smart"] && e["smart"]->boolean().value_or(false)});
    }
  }
  if (const JS* t = (*v)["tracks"]; t && t->array()) {
    tracks.clear();
    for (const JS& e : *t->array()) {
      if (!e.object()) continue;
      Track tr;
      tr.title = jsStr(e["title"]);
      tr.artist = jsStr(e["artist"]);
      tr.bpm = jsNumOpt(e["bpm"]).value_or(0);
      tr.number = static_cast<int>(jsNumOpt(e["n"]).value_or(static_cast<double>(tracks.size() + 1)));
      tracks.push_back(std::move(tr));
    }
  }
  setCursor(List::Crates, std::min(crateCursor_, size(List::Crates) - 1));
  setCursor(List::Tracks, std::min(trackCursor_, size(List::Tracks) - 1));
  return true;
}

std::optional<SeratoModel::List> SeratoModel::list(std::string_view letter) {
  if (letter == "c") return List::Crates;
  if (letter == "t") return List::Tracks;
  return std::nullopt;
}

void SeratoModel::setVisibleRows(int c, int t) {
  crateRows_ = std::max(c, 1);
  trackRows_ = std::max(t, 1);
  clampTop(List::Crates);
  clampTop(List::Tracks);
}

void SeratoModel::clampTop(List l) {
  int& top = l == List::Crates ? crateTop_ : trackTop_;
  top = std::clamp(top, 0, std::max(size(l) - visibleRows(l), 0));
}

void SeratoModel::setCursor(List l, int row) {
  int& cur = l == List::Crates ? crateCursor_ : trackCursor_;
  int& top = l == List::Crates ? crateTop_ : trackTop_;
  cur = row < 0 ? -1 : std::clamp(row, 0, std::max(size(l) - 1, 0));
  if (size(l) == 0) cur = -1;
  if (cur >= 0) {
    if (cur < top) top = cur;
    if (cur >= top + visibleRows(l)) top = cur - visibleRows(l) + 1;
  }
  clampTop(l);
}

void SeratoModel::scroll(List l, int rows) {
  (l == List::Crates ? crateTop_ : trackTop_) += rows;
  clampTop(l);
}

bool SeratoModel::wheel(List l, int clicks, bool synthetic) {
  if (synthetic && ignoreSyntheticWheel) return false;
  scroll(l, -clicks * rowsPerClick);
  return true;
}

int SeratoModel::click(List l, int visibleRow) {
  setFocus(letter(l));
  int row = top(l) + visibleRow;
  if (visibleRow < 0 || row >= size(l)) return -1;
  setCursor(l, row);
  return row;
}

std::optional<SeratoModel::List> SeratoModel::moved() const {
  if (focus == "c") return List::Crates;
  if (focus == "t" || focus.empty()) return List::Tracks;
  return std::nullopt;  // Prepare: its cursor is not modelled
}

void SeratoModel::midi(const std::vector<int>& b, double atMs) {
  if (ignoreMidi || b.size() < 3) return;
  constexpr int CC = 0xBC, NOTE = 0x9C;
  if (b[0] == CC && b[1] == 26) {
    if (ignoreKnob) return;
    const int v = b[2];
    if (v == 0 || v == 64 || v > 127) return;
    int rows = v < 64 ? v : -(128 - v);
    if (atMs - lastKnobAt_ < 40) rows *= accel;
    lastKnobAt_ = atMs;
    ++knobMessages;
    if (auto l = moved(); l && cursor(*l) >= 0) setCursor(*l, cursor(*l) + rows);
    else if (l && size(*l) > 0) setCursor(*l, rows > 0 ? 0 : size(*l) - 1);
    return;
  }
  if (b[0] != NOTE || b[2] == 0) return;
  switch (b[1]) {
    case 60:
    case 61: {
      if (atMs - lastStepAt_ < stepDrop) {
        ++stepsDropped;
        return;
      }
      lastStepAt_ = atMs;
      ++stepsTaken;
      if (auto l = moved(); l && cursor(*l) >= 0) setCursor(*l, cursor(*l) + (b[1] == 61 ? 1 : -1));
      return;
    }
    case 48:
      if (!ignoreTab) tab();
      return;
    case 49:
      showPrepare(!prepareShown);
      return;
    case 62: {
      const int row = cursor(List::Tracks);
      if (focus == "t" && row >= 0 && std::find(prepare.begin(), prepare.end(), row) == prepare.end())
        prepare.push_back(row);
      return;
    }
    default:
      return;
  }
}

void SeratoModel::setFocus(std::string_view f) {
  // Appended, not assigned: GCC 12 warns wrongly about an overlap when a literal replaces it.
  focus.clear();
  focus.append(f);
}

void SeratoModel::tab() {
  if (focus == "c")
    setFocus(prepareShown ? "p" : "t");
  else if (focus == "p")
    setFocus("t");
  else
    setFocus("c");
}

void SeratoModel::showPrepare(bool on) {
  prepareShown = on;
  if (on)
    setFocus("p");
  else if (focus == "p")
    setFocus("t");
}

}  // namespace marovek::sim
