/*
 * Models the crate panel, track list, Prepare list and search field of the simulated Serato
 * library. `load` or `defaults` fills the library and crates, `relist` gives the crates their
 * tracks, and `show` puts one list, filtered by the search, into `tracks`. Input that moves the
 * crate or track cursor goes through `setCursor`, which keeps the row in view and, for crates,
 * opens the list under it. Rows have two numberings: `panelRow` maps a displayed crate to its
 * place in the whole tree, and `wholeRow` maps a filtered track to its place in the unfiltered
 * list.
 */
#include "tests/peers/serato_sim/SeratoModel.h"

#include <algorithm>
#include <cmath>
#include <set>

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
    m.library_.push_back({i + 1, std::string(titles[i % 8]) + " " + std::to_string(i / 8 + 1),
                          artists[i % 6], 118.0 + (i % 12), i});
  }
  // `listOf` reads the memberships that `relist` builds, so this order matters.
  m.relist();
  m.show(m.listOf(0));
  return m;
}

// The depth test matters: a nested crate that happens to be called "History" is an ordinary one.
bool SeratoModel::special(const Crate& c) {
  static const std::set<std::string, std::less<>> names{"All",         "iTunes",   "Stems",
                                                        "Apple Music", "Recorded", "History"};
  return c.depth == 0 && names.count(c.name) > 0;
}

// Must run again after the library or the crates change, since the memberships are indices into
// both. Lists given by `load` win over the made-up ones, and `k` counts crates only, so other rows
// do not shift the pattern.
void SeratoModel::relist() {
  members_.clear();
  const auto& p = panel();
  const int n = static_cast<int>(library_.size());
  int k = 0;
  for (size_t row = 0; row < p.size(); ++row) {
    if (!isCrate(p[row])) continue;
    const int at = static_cast<int>(row);
    if (auto it = given_.find(at); it != given_.end()) {
      members_[at] = it->second;
    } else {
      // The first crate holds the whole library in order; the others start at track 5k and leave
      // out one in 3, 4 or 5, so neighbouring lists differ visibly. With 100 tracks and k = 1,
      // `every` is 4 and the list begins 5, 6, 7, 9, 10, 11, 13.
      std::vector<int>& m = members_[at];
      const int every = k % 3 + 3;
      for (int i = 0; i < n; ++i)
        if (k == 0 || i % every != every - 1) m.push_back((5 * k + i) % n);
    }
    ++k;
  }
}

// A row without a membership entry yields the whole library with its own numbers. Otherwise tracks
// are renumbered from 1, and indices outside the library are skipped without leaving a gap in the
// numbers.
std::vector<SeratoModel::Track> SeratoModel::listOf(int panelRow) const {
  std::vector<Track> out;
  const auto it = members_.find(listRow(panelRow));
  if (it == members_.end()) return library_;
  for (int a : it->second) {
    if (a < 0 || static_cast<size_t>(a) >= library_.size()) continue;
    Track t = library_[static_cast<size_t>(a)];
    t.number = static_cast<int>(out.size()) + 1;
    out.push_back(std::move(t));
  }
  return out;
}

// Returns false with the model untouched unless the text is a JSON object. An absent "crates" or
// "tracks" keeps what was there, but memberships and the open list are rebuilt either way.
bool SeratoModel::load(std::string_view json) {
  auto v = JS::parse(json);
  if (!v || !v->object()) return false;
  if (const JS* c = (*v)["crates"]; c && c->array()) {
    tree_.clear();
    given_.clear();
    for (const JS& e : *c->array()) {
      if (!e.object()) continue;
      auto flag = [&](const char* k) { return e[k] && e[k]->boolean().value_or(false); };
      if (const JS* own = e["tracks"]; own && own->array()) {
        // Keyed by the row this crate is about to take, so it has to come before the push into
        // `tree_`.
        std::vector<int>& list = given_[static_cast<int>(tree_.size())];
        for (const JS& a : *own->array())
          if (auto n = a.number(); n && *n >= 1 && *n <= 1e9)
            list.push_back(static_cast<int>(*n) - 1);
      }
      tree_.push_back({jsStr(e["name"]), flag("smart"),
                       std::clamp(static_cast<int>(jsNumOpt(e["depth"]).value_or(0)), 0, 100),
                       flag("expanded"), flag("fav")});
    }
    showTree();
  }
  if (const JS* st = (*v)["stems"]; st && st->boolean()) stemsHold = *st->boolean();
  if (const JS* t = (*v)["tracks"]; t && t->array()) {
    // The filter goes with the old tracks; when only crates are loaded, it stays and is applied to
    // the newly opened list.
    search_.clear();
    library_.clear();
    for (const JS& e : *t->array()) {
      if (!e.object()) continue;
      Track tr;
      tr.title = jsStr(e["title"]);
      tr.artist = jsStr(e["artist"]);
      tr.bpm = jsNumOpt(e["bpm"]).value_or(0);
      tr.asset = static_cast<int>(library_.size());
      tr.number =
          static_cast<int>(jsNumOpt(e["n"]).value_or(static_cast<double>(library_.size() + 1)));
      library_.push_back(std::move(tr));
    }
  }
  relist();
  // Saved cursors are keyed by rows that may now mean other crates.
  listCursors_.clear();
  crateCursor_ = std::min(crateCursor_, size(List::Crates) - 1);
  // Set before `setCursor` below, so that its call to `openList` finds the list already open and
  // does not save the old track cursor under the new row.
  openList_ = listRow(panelRow(crateCursor_));
  show(listOf(openList_));
  setCursor(List::Crates, crateCursor_);
  setCursor(List::Tracks, std::min(trackCursor_, size(List::Tracks) - 1));
  return true;
}

std::optional<SeratoModel::List> SeratoModel::list(std::string_view letter) {
  if (letter == "c") return List::Crates;
  if (letter == "t") return List::Tracks;
  return std::nullopt;
}

// At least one row stays visible. Only the scroll positions are corrected; a cursor left outside
// the view stays there until it next moves.
void SeratoModel::setVisibleRows(int c, int t) {
  crateRows_ = std::max(c, 1);
  trackRows_ = std::max(t, 1);
  clampTop(List::Crates);
  clampTop(List::Tracks);
}

// Stops the last row at the bottom edge: 12 crates with 5 visible allow tops 0 to 7, and a list
// shorter than the view allows only 0.
void SeratoModel::clampTop(List l) {
  int& top = l == List::Crates ? crateTop_ : trackTop_;
  top = std::clamp(top, 0, std::max(size(l) - visibleRows(l), 0));
}

// A negative row means no cursor, as does any row of an empty list; one past the end becomes the
// last. The view scrolls just far enough: with top 0 and 10 visible rows, row 12 gives top 3.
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
  if (l == List::Crates) openList();
}

int SeratoModel::listRow(int panelRow) const {
  const auto& p = panel();
  if (panelRow < 0 || static_cast<size_t>(panelRow) >= p.size() || !p[static_cast<size_t>(panelRow)].fav)
    return panelRow;
  // A favourite opens the list of the crate it repeats, cursor and all.
  for (size_t i = 0; i < p.size(); ++i)
    if (!p[i].fav && p[i].name == p[static_cast<size_t>(panelRow)].name) return static_cast<int>(i);
  return panelRow;
}

// Does nothing if the crate cursor is absent or the list is already open, so moving between a
// favourite and its crate keeps the track cursor.
void SeratoModel::openList() {
  const int now = listRow(panelRow(crateCursor_));
  if (now < 0 || now == openList_) return;
  if (!ownCursors) {
    // One cursor for every list: it keeps its row, within the list now shown.
    const int row = trackCursor_;
    openList_ = now;
    show(listOf(now));
    setCursor(List::Tracks, row < 0 ? -1 : std::min(row, size(List::Tracks) - 1));
    return;
  }
  // Saved as a row of the unfiltered list, so it still holds if the search changes before this
  // list is opened again. It must precede `show`, which replaces the rows `wholeRow` looks up.
  listCursors_[openList_] = {wholeRow(trackCursor_), trackTop_};
  openList_ = now;
  show(listOf(now));
  const auto it = listCursors_.find(now);
  const int whole = it == listCursors_.end() ? 0 : it->second.first;
  int row = whole;
  // Turns the saved row back into a filtered one; a track the search hides gives way to the first
  // match.
  if (!search_.empty()) {
    const auto at = std::find(shownRows_.begin(), shownRows_.end(), whole);
    row = at == shownRows_.end() ? 0 : static_cast<int>(at - shownRows_.begin());
  }
  trackTop_ = it == listCursors_.end() ? 0 : it->second.second;
  clampTop(List::Tracks);
  setCursor(List::Tracks, row);
}

// Rows moved per knob unit, for a message `dtMs` after the previous one; from 40 ms on there is no
// acceleration.
double SeratoModel::knobFactor(double dtMs, int run) const {
  if (dtMs >= 40) return 1;
  switch (knob) {
    case Knob::Fixed:
      return accel;
    case Knob::Curve: {
      // Steep at first, flat near the top: a quick turn gains most of the factor, a quicker
      // one little more.
      const double speed = 1 - std::max(dtMs, 0.0) / 40;
      // With `accelMax` 9, a gap of 30 ms gives speed 0.25 and factor 5, and a gap of 0 gives 9.
      return 1 + (std::max(accelMax, 1.0) - 1) * std::sqrt(speed);
    }
    case Knob::BuildUp:
      break;
  }
  // Grows with the number of quick messages in a row: `buildStep` 0.5 at run 3 gives 2.5. The
  // upper bound is held at 1 or more because `std::clamp` needs ordered bounds.
  return std::clamp(1 + buildStep * std::max(run, 1), 1.0, std::max(buildCap, 1.0));
}

void SeratoModel::scroll(List l, int rows) {
  (l == List::Crates ? crateTop_ : trackTop_) += rows;
  clampTop(l);
}

// Positive clicks scroll up, towards the first row. The cursor stays where it is, even out of
// view.
bool SeratoModel::wheel(List l, int clicks, bool synthetic) {
  if (synthetic && ignoreSyntheticWheel) return false;
  scroll(l, -clicks * rowsPerClick);
  return true;
}

// Takes the focus even when the click misses every row; in that case the cursor stays and the
// result is -1.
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
  return std::nullopt;  // Prepare: its own cursor (movePrepare)
}

void SeratoModel::midi(const std::vector<int>& b, double atMs) {
  if (ignoreMidi || b.size() < 3) return;
  constexpr int CC = 0xBC, NOTE = 0x9C;
  if (b[0] == CC && b[1] == 26) {
    if (ignoreKnob) return;
    const int v = b[2];
    if (v == 0 || v == 64 || v > 127) return;
    // Seven-bit two's complement: 1 is one unit forward, 127 is -1 and 65 is -63.
    const int v0 = v < 64 ? v : -(128 - v);
    const double dt = atMs - lastKnobAt_;
    // A pause of 40 ms or more starts a new run, so its first message is not accelerated.
    knobRun_ = dt < 40 ? knobRun_ + 1 : 0;
    const int rows = static_cast<int>(std::lround(v0 * knobFactor(dt, knobRun_)));
    lastKnobAt_ = atMs;
    lastKnobRows = rows;
    ++knobMessages;
    if (focus == "p") {
      movePrepare(rows);
      return;
    }
    if (auto l = moved(); l && cursor(*l) >= 0) setCursor(*l, cursor(*l) + rows);
    else if (l && size(*l) > 0) setCursor(*l, rows > 0 ? 0 : size(*l) - 1);
    return;
  }
  // Velocity 0 is a note's release, so one press acts once.
  if (b[0] != NOTE || b[2] == 0) return;
  switch (b[1]) {
    case 60:
    case 61: {
      // A dropped step does not move `lastStepAt_`: with `stepDrop` 10, steps at 0, 6 and 12 ms
      // lose only the middle one.
      if (atMs - lastStepAt_ < stepDrop) {
        ++stepsDropped;
        return;
      }
      lastStepAt_ = atMs;
      ++stepsTaken;
      if (focus == "p") {
        movePrepare(b[1] == 61 ? 1 : -1);
        return;
      }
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
      // Compared by asset rather than row, so a track added from one crate is not added again from
      // another.
      const int row = assetOf(cursor(List::Tracks));
      if (focus == "t" && row >= 0 && std::find(prepare.begin(), prepare.end(), row) == prepare.end()) {
        prepare.push_back(row);
        if (prepareCursor < 0) prepareCursor = 0;
      }
      return;
    }
    default:
      return;
  }
}

void SeratoModel::movePrepare(int rows) {
  if (prepare.empty()) return;
  const int last = static_cast<int>(prepare.size()) - 1;
  // No cursor yet: the first move lands on the first or the last row, as in the other lists.
  prepareCursor = prepareCursor < 0 ? (rows > 0 ? 0 : last) : std::clamp(prepareCursor + rows, 0, last);
}

void SeratoModel::setFocus(std::string_view f) {
  // Appended, not assigned: GCC 12 warns wrongly about an overlap when a literal replaces it.
  focus.clear();
  focus.append(f);
}

// Cycles crates, Prepare when shown, tracks, and back to crates. `key` handles Tab in the search
// field itself, as that goes to the tracks.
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

int SeratoModel::wholeRow(int row) const {
  if (row < 0 || row >= size(List::Tracks)) return -1;
  return search_.empty() ? row : shownRows_[static_cast<size_t>(row)];
}

// Index in the library, or the unfiltered row for a track that carries no asset; -1 outside the
// list.
int SeratoModel::assetOf(int row) const {
  if (row < 0 || row >= size(List::Tracks)) return -1;
  const int a = tracks[static_cast<size_t>(row)].asset;
  return a >= 0 ? a : wholeRow(row);
}

namespace {

// Code points of UTF-8 text, ASCII and Cyrillic letters folded to lower case (enough for the
// simulator's lists); a stray byte stands for itself.
std::u32string folded(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    char32_t c = b;
    // The lead byte's high bits give the sequence length. The bytes D0 9D make 0x41D, which folds
    // to 0x43D below.
    size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    if (n > 1 && i + n <= s.size()) {
      c = b & (0x7F >> n);
      for (size_t k = 1; k < n; ++k) c = c << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    } else {
      // A sequence cut off by the end of the text is taken byte by byte.
      n = 1;
    }
    i += n;
    if (c >= 'A' && c <= 'Z') c += 0x20;
    else if (c >= 0x410 && c <= 0x42F) c += 0x20;
    else if (c >= 0x400 && c <= 0x40F) c += 0x50;
    out.push_back(c);
  }
  return out;
}

// The text without its last code point.
void dropLast(std::string& s) {
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s.back());
    s.pop_back();
    // Continuation bytes are removed until the lead byte has gone too, so a Cyrillic letter goes
    // whole.
    if ((b & 0xC0) != 0x80) break;
  }
}

}  // namespace

void SeratoModel::setSearch(std::string text) {
  // While a search is on, `tracks` holds only matches and the full list is in `all_`. The choice
  // depends on the old text, so it is made before `search_` changes.
  std::vector<Track> whole = search_.empty() ? std::move(tracks) : std::move(all_);
  search_ = std::move(text);
  show(std::move(whole));
  trackTop_ = 0;
  setCursor(List::Tracks, 0);
}

// Without a search, `all_` and `shownRows_` stay empty; with one, `shownRows_[i]` is the row in
// `all_` of `tracks[i]`. The cursor is not adjusted here, so callers set it afterwards.
void SeratoModel::show(std::vector<Track> list) {
  all_.clear();
  shownRows_.clear();
  if (search_.empty()) {
    tracks = std::move(list);
    return;
  }
  all_ = std::move(list);
  tracks.clear();
  const std::u32string want = folded(search_);
  for (size_t i = 0; i < all_.size(); ++i) {
    const Track& t = all_[i];
    if (folded(t.title).find(want) == std::u32string::npos &&
        folded(t.artist).find(want) == std::u32string::npos)
      continue;
    tracks.push_back(t);
    shownRows_.push_back(static_cast<int>(i));
  }
}

int SeratoModel::panelRow(int row) const {
  if (row < 0 || row >= size(List::Crates)) return -1;
  if (tree_.empty()) return row;
  return static_cast<size_t>(row) < shownCrates_.size() ? shownCrates_[static_cast<size_t>(row)] : -1;
}

// The tree is stored parent first, with depth as the only link. Depths 0, 1, 2, 0 with the first
// crate collapsed show rows 0 and 3; the hidden crates keep their own expanded state.
void SeratoModel::showTree() {
  crates.clear();
  shownCrates_.clear();
  int hideBelow = -1;  // rows deeper than this are under a collapsed crate
  for (size_t i = 0; i < tree_.size(); ++i) {
    const Crate& c = tree_[i];
    if (hideBelow >= 0 && c.depth > hideBelow) continue;
    hideBelow = -1;
    crates.push_back(c);
    shownCrates_.push_back(static_cast<int>(i));
    const bool parent = i + 1 < tree_.size() && tree_[i + 1].depth > c.depth;
    if (parent && !c.expanded) hideBelow = c.depth;
  }
}

// False when nothing changes: a crate without children, or one already in the wanted state.
bool SeratoModel::expand(int row, bool open) {
  if (row < 0 || static_cast<size_t>(row) >= shownCrates_.size() || shownCrates_.size() != crates.size())
    return false;
  const size_t t = static_cast<size_t>(shownCrates_[static_cast<size_t>(row)]);
  const bool parent = t + 1 < tree_.size() && tree_[t + 1].depth > tree_[t].depth;
  if (!parent || tree_[t].expanded == open) return false;
  // Noted as a tree row before `showTree` runs, because displayed rows shift when crates appear or
  // vanish.
  const int under = crateCursor_ >= 0 && static_cast<size_t>(crateCursor_) < shownCrates_.size()
                        ? shownCrates_[static_cast<size_t>(crateCursor_)]
                        : -1;
  tree_[t].expanded = open;
  showTree();
  // The cursor stays on its crate; one hidden by the collapse goes to the collapsed row.
  if (under >= 0) {
    auto it = std::find(shownCrates_.begin(), shownCrates_.end(), under);
    setCursor(List::Crates, it != shownCrates_.end() ? static_cast<int>(it - shownCrates_.begin()) : row);
  }
  clampTop(List::Crates);
  return true;
}

// Returns whether the key was used. From the search field, Up and Down move the track cursor while
// the focus stays in the field.
bool SeratoModel::key(std::string_view name, std::string_view text, bool command) {
  const bool inField = focus.empty();
  if (!command && focus == "c" && (name == "Left" || name == "Right"))
    return expand(crateCursor_, name == "Right");
  if (command) {
    if (name == "f" || name == "F") {
      setFocus("");
      searchSelected_ = false;
      return true;
    }
    if ((name == "a" || name == "A") && inField) {
      searchSelected_ = true;
      return true;
    }
    return false;
  }
  if (name == "Up" || name == "Down") {
    const int d = name == "Up" ? -1 : 1;
    if (focus == "p") {
      if (prepare.empty()) return false;
      movePrepare(d);
      return true;
    }
    const List l = focus == "c" ? List::Crates : List::Tracks;
    if (cursor(l) < 0) return false;
    // Held at 0 because `setCursor` would take a negative row for no cursor.
    setCursor(l, std::max(cursor(l) + d, 0));
    return true;
  }
  if (name == "Tab") {
    if (inField) setFocus("t");
    else tab();
    return true;
  }
  if (!inField) return false;
  if (name == "Escape") {
    searchSelected_ = false;
    // Skipped for an empty search, since `setSearch` sends the track cursor back to the first row.
    if (!search_.empty()) setSearch("");
    setFocus("t");
    return true;
  }
  std::string next = search_;
  // The field has no caret, so both keys remove the last character, or everything when the text is
  // selected.
  if (name == "BackSpace" || name == "Delete") {
    if (searchSelected_) next.clear();
    else dropLast(next);
  } else if (!text.empty()) {
    if (searchSelected_) next.clear();
    next.append(text);
  } else {
    return false;
  }
  searchSelected_ = false;
  // Unchanged text, such as BackSpace in an empty field, leaves the track cursor and scroll alone.
  if (next != search_) setSearch(std::move(next));
  return true;
}

}  // namespace marovek::sim
