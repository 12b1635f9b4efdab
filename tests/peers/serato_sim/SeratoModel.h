// The simulator's library lists apart from any drawing: crates and tracks, one cursor and one
// scroll position per list, the focus, and the wheel switches. No X11 here, so tests can drive
// the same model in process.
//
// The library is every track; each crate shows a list of its own, as Serato's crates do: its
// tracks (a subset of the library), in its own order, numbered 1… in the "#" column. A crate
// gives its tracks in the lists ("tracks": library numbers); without them, the first crate of
// the panel holds the whole library in order, and crate k after it (k = 1, 2, … counting crates
// only, not favourites or special rows) the library from row 5k on, wrapping round, leaving out
// every (k mod 3 + 3)-th row of those: another order, size and subset for each (see relist).
// All, iTunes, Stems and the rows the navigator cannot name show the whole library with its own
// numbers.
//
// The browse knob accelerates as Serato's does when turned fast: by default the factor builds
// up over a burst, each message less than 40 ms after the one before moving more than the last
// (Knob::BuildUp); a fixed factor and a pace curve are switches (see knobFactor).
//
//   SeratoModel m = SeratoModel::defaults();
//   m.setVisibleRows(29, 29);
//   m.click(SeratoModel::List::Crates, 3);   // cursor and focus
//   m.wheel(SeratoModel::List::Tracks, -2);  // two clicks of button 5: later rows
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marovek::sim {

class SeratoModel {
 public:
  enum class List { Crates, Tracks };
  struct Crate {
    std::string name;
    bool smart = false;  // blue icon; amber otherwise
    int depth = 0;       // 0 at the panel's left; a child one more than its parent
    bool expanded = false;
    bool fav = false;  // a favourite: repeats the crate of its name below and opens its list
  };
  struct Track {
    int number = 0;  // the "#" column
    std::string title, artist;
    double bpm = 0;
    int asset = -1;  // its row in the library (−1: a track set up by hand, not from one)
  };
  enum class Knob { BuildUp, Fixed, Curve };

  std::vector<Crate> crates;
  // The list shown: the open list's tracks (those the search leaves).
  std::vector<Track> tracks;
  // "c" crate panel, "t" track list, "" neither (for instance the search field).
  std::string focus = "t";
  int rowsPerClick = 3;
  bool ignoreSyntheticWheel = false;
  // Each list keeps a track cursor of its own, as Serato's do (a favourite shares its crate's);
  // off, one cursor serves them all.
  bool ownCursors = true;

  // MIDI from the Bridge on channel 13 (see midi()). Switches: a main controller took the knob
  // (CC 26 ignored), the mapping was not reloaded (note 48 ignored), all MIDI ignored.
  Knob knob = Knob::BuildUp;
  // BuildUp: the n-th message of a quick run (n = 1 for the first one less than 40 ms after the
  // one before) moves min(buildCap, 1 + buildStep × n) × its rows.
  double buildStep = 2, buildCap = 7;
  int accel = 4;  // Fixed: a CC 26 less than 40 ms after the last one moves accel × its rows
  // Curve: the factor grows with how fast the messages follow each other, from 1 at 40 ms
  // apart towards accelMax, never past it.
  double accelMax = 6;
  int lastKnobRows = 0;  // what the last CC 26 taken asked to move (before the clamp)
  int stepDrop = 0;  // a step press closer than this (ms) to the last accepted one is dropped
  bool ignoreKnob = false;
  bool ignoreTab = false;
  bool ignoreMidi = false;
  bool stemsHold = false;  // the Stems list holds every track ("stems": true in the lists)
  bool prepareShown = false;
  std::vector<int> prepare;  // library rows added to Prepare, in order
  int prepareCursor = -1;    // a place in `prepare`, or none; the knob and the steps move it
                             // while Prepare has the focus
  int knobMessages = 0;      // CC 26 messages taken
  int stepsTaken = 0;        // step presses that moved (or tried to move) a cursor
  int stepsDropped = 0;

  // A few crates (Latin and Cyrillic names, both icon kinds) and a hundred numbered tracks.
  static SeratoModel defaults();
  // Lists from JSON text: {"crates": [{"name": …, "smart": bool, "depth": n, "expanded": bool,
  // "tracks": [library number, …]}, …], "tracks": [{"title": …, "artist": …, "bpm": n,
  // "n": number}, …]}; a missing list keeps the current one. False when the text is not such
  // an object. The crates are the whole panel in order (favourites and special rows are rows of
  // depth 0); `crates` then holds the rows shown, a child only under expanded parents. The
  // "tracks" of the top level are the library ("n": the number All shows, else its place from
  // 1); a crate's "tracks" are its own list, each a place in the library from 1 (default: the
  // rule above). "stems": true fills the Stems list.
  bool load(std::string_view json);

  static std::optional<List> list(std::string_view letter);  // "c" or "t"
  static const char* letter(List l) { return l == List::Crates ? "c" : "t"; }

  int size(List l) const {
    return static_cast<int>(l == List::Crates ? crates.size() : tracks.size());
  }
  int cursor(List l) const { return l == List::Crates ? crateCursor_ : trackCursor_; }
  int top(List l) const { return l == List::Crates ? crateTop_ : trackTop_; }
  int visibleRows(List l) const { return l == List::Crates ? crateRows_ : trackRows_; }

  // How many rows each list shows (the window's layout).
  void setVisibleRows(int crates, int tracks);
  // Moves a cursor (clamped), scrolling its list so the row shows; −1 removes it. With
  // `ownCursors` the crate cursor opens its row's list: the track cursor it left is kept for
  // that list, and the one the opened list had is shown again (its first row the first time).
  void setCursor(List l, int row);
  // The rows factor of a CC 26 coming dtMs after the one before, the run-th of a quick run.
  double knobFactor(double dtMs, int run = 1) const;
  // Scrolls a list by rows (positive: later rows), clamped; the cursor stays.
  void scroll(List l, int rows);
  // `clicks` wheel clicks: positive (button 4) shows earlier rows. False when dropped (a
  // synthetic event while those are ignored).
  bool wheel(List l, int clicks, bool synthetic = false);
  // A click on the visible row `visibleRow` of a list: that row gets the cursor and the list
  // the focus. Returns the list row, or −1 below the last row (the focus still moves).
  int click(List l, int visibleRow);

  // One MIDI message (status, data…) arriving at atMs on a monotonic clock:
  //   0xBC 26 v   the focused list's cursor (Prepare's too) v rows down (1…63) or 128 − v up (65…127); while
  //               the search field has the focus, the track list's
  //   0x9C 61/60  one row down/up per press (velocity 0: the release, nothing)
  //   0x9C 48     Tab;  0x9C 49  show/hide Prepare;  0x9C 62  the track cursor's row to Prepare
  //               (focus on tracks only; never twice)
  // Anything else is ignored.
  void midi(const std::vector<int>& bytes, double atMs);
  // The Tab cycle: crates → Prepare when shown, else tracks; Prepare → tracks; tracks → crates.
  void tab();
  void showPrepare(bool on);
  void setFocus(std::string_view f);
  // Left/Right in the crate panel: collapses/expands the shown crate row `row` (the cursor stays
  // on it). False for a childless crate or one already so (Left on those does nothing).
  bool expand(int row, bool open);

  // Keys in the window (the focus "" is the search field). `name` is the keysym's name ("Up",
  // "Tab", "Escape", "BackSpace", "f"…), `text` what it types ("" for none), `command` whether
  // Command (Control or Super) is held:
  //   Up/Down      one row in the focused list (Prepare included; the track list from the field)
  //   Tab          the Tab cycle; from the search field to the track list
  //   Command+F    the focus to the search field;  Command+A  selects the field's text
  //   typed text   replaces the selection or is appended;  BackSpace/Delete  one character
  //                back, or the selection
  //   Escape       in the field: clears the search and leaves for the track list
  // The track list follows the search text at once. True when something changed.
  bool key(std::string_view name, std::string_view text, bool command);
  // Shows only the tracks whose title or artist holds `text` (any case: ASCII and Cyrillic
  // letters fold); "" shows them all again. Track rows (cursor, scroll) then refer to the
  // list shown, the cursor on its first row; Prepare keeps rows of the whole list.
  void setSearch(std::string text);
  const std::string& searchText() const { return search_; }
  // The open list whole while a search hides some of it (else empty).
  const std::vector<Track>& unfiltered() const { return all_; }
  // The row of the open list whole that a shown track row is (itself without a search).
  int wholeRow(int row) const;
  // The library row of a shown track row (−1 for none).
  int assetOf(int row) const;
  // Every track; its row + 1 is the track's id in Serato's database.
  const std::vector<Track>& library() const { return library_; }
  // The tracks a panel row's list shows, whole, in order and numbered as shown.
  std::vector<Track> listOf(int panelRow) const;
  // Serato's own rows (All, iTunes, Stems, Apple Music, Recorded, History at the left edge),
  // which are no crates; nor are favourites.
  static bool special(const Crate& c);
  static bool isCrate(const Crate& c) { return !c.fav && !special(c); }
  // The whole crate panel (children of collapsed crates too), and the panel row of a shown
  // crate row (−1 for none).
  const std::vector<Crate>& panel() const { return tree_.empty() ? crates : tree_; }
  int panelRow(int row) const;
  // The panel row whose list a panel row opens: a favourite's crate, else the row itself.
  int listRow(int panelRow) const;

 private:
  void clampTop(List l);
  int crateCursor_ = 0, trackCursor_ = 0;
  int crateTop_ = 0, trackTop_ = 0;
  int crateRows_ = 1, trackRows_ = 1;
  double lastKnobAt_ = -1e18, lastStepAt_ = -1e18;
  int knobRun_ = 0;  // quick CC 26 messages in a row
  std::string search_;
  bool searchSelected_ = false;
  std::vector<Track> all_;
  std::vector<int> shownRows_;  // while searching: the whole-list row of each shown row
  std::vector<Crate> tree_;     // the whole crate panel, when loaded (else `crates` is all)
  std::vector<int> shownCrates_;  // the tree row of each shown crate row
  std::vector<Track> library_;
  // Each crate's tracks as library rows, by panel row; from the lists or the default rule.
  std::map<int, std::vector<int>> given_, members_;
  void relist();
  // Shows a list whole (the search, when one is typed, then hides some of it).
  void show(std::vector<Track> list);
  // Each list's track cursor (a row of the whole list) and first shown row, by panel row, and
  // the panel row whose list is shown.
  std::map<int, std::pair<int, int>> listCursors_;
  int openList_ = 0;
  void openList();
  void showTree();
  // The Prepare cursor `rows` on (clamped); a list without a cursor gets one at an end.
  void movePrepare(int rows);
  // The list the knob and the steps move: the focused one (crates or tracks).
  std::optional<List> moved() const;
};

}  // namespace marovek::sim
