#include "tests/peers/serato_sim/SeratoModel.h"

#include <gtest/gtest.h>

#include <cmath>

namespace marovek::sim {
namespace {

using L = SeratoModel::List;

TEST(SeratoModel, CursorsScrollIntoViewAndWheelScrollsTheList) {
  SeratoModel m = SeratoModel::defaults();
  m.setVisibleRows(5, 29);
  EXPECT_EQ(m.focus, "t");
  m.setCursor(L::Crates, 7);
  EXPECT_EQ(m.cursor(L::Crates), 7);
  EXPECT_EQ(m.top(L::Crates), 3);  // the row shows at the bottom
  m.setCursor(L::Crates, 999);
  EXPECT_EQ(m.cursor(L::Crates), static_cast<int>(m.crates.size()) - 1);
  m.setCursor(L::Crates, -1);
  EXPECT_EQ(m.cursor(L::Crates), -1);

  // Button 4 shows earlier rows, R rows a click, clamped; the cursor stays.
  m.setCursor(L::Tracks, 50);
  const int top = m.top(L::Tracks);
  EXPECT_TRUE(m.wheel(L::Tracks, -2));
  EXPECT_EQ(m.top(L::Tracks), top + 6);
  m.rowsPerClick = 1;
  EXPECT_TRUE(m.wheel(L::Tracks, 1));
  EXPECT_EQ(m.top(L::Tracks), top + 5);
  EXPECT_TRUE(m.wheel(L::Tracks, 1000));
  EXPECT_EQ(m.top(L::Tracks), 0);
  EXPECT_EQ(m.cursor(L::Tracks), 50);
  m.ignoreSyntheticWheel = true;
  EXPECT_FALSE(m.wheel(L::Tracks, -1, true));
  EXPECT_TRUE(m.wheel(L::Tracks, -1, false));
}

TEST(SeratoModel, ClicksMoveCursorAndFocusAndListsLoadFromJson) {
  SeratoModel m = SeratoModel::defaults();
  m.setVisibleRows(29, 29);
  EXPECT_EQ(m.click(L::Crates, 2), 2);
  EXPECT_EQ(m.focus, "c");
  EXPECT_EQ(m.cursor(L::Crates), 2);
  EXPECT_EQ(m.click(L::Crates, 20), -1);  // below the last crate: focus only
  EXPECT_EQ(m.cursor(L::Crates), 2);

  EXPECT_FALSE(m.load("[1, 2]"));
  ASSERT_TRUE(m.load(R"({"crates": [{"name": "Один", "smart": true}, {"name": "Two"}]})"));
  ASSERT_EQ(m.crates.size(), 2u);
  EXPECT_TRUE(m.crates[0].smart);
  EXPECT_FALSE(m.crates[1].smart);
  EXPECT_EQ(m.cursor(L::Crates), 1);    // clamped to the new list
  EXPECT_EQ(m.library().size(), 100u);  // not given: kept
}

// Each crate shows its own tracks, numbered 1… in its own order: those the lists give, else
// the default rule's (the first crate the whole library, each later one another subset, order
// and size); All shows the library with its own numbers. Database ids are library rows.
TEST(SeratoModel, EachCrateShowsItsOwnTracks) {
  SeratoModel m = SeratoModel::defaults();
  m.setVisibleRows(29, 29);
  ASSERT_TRUE(
      m.load(R"({"crates":[{"name":"All"},{"name":"A"},{"name":"B"},{"name":"Fav","fav":true},)"
             R"({"name":"C"},{"name":"D"},{"name":"Fav","tracks":[3,1,2,99,0]}],)"
             R"("tracks":[{"title":"t1","n":11},{"title":"t2","n":12},{"title":"t3","n":13},)"
             R"({"title":"t4","n":14},{"title":"t5","n":15},{"title":"t6","n":16},)"
             R"({"title":"t7","n":17},{"title":"t8","n":18},{"title":"t9","n":19},)"
             R"({"title":"t10","n":20},{"title":"t11","n":21},{"title":"t12","n":22}]})"));
  auto shown = [&](int row) {
    m.setCursor(L::Crates, row);
    std::string out;
    for (const auto& t : m.tracks) out += std::to_string(t.number) + t.title + " ";
    return out;
  };
  const struct {
    int row;
    std::string want;
  } cases[] = {
      {0, "11t1 12t2 13t3 14t4 15t5 16t6 17t7 18t8 19t9 20t10 21t11 22t12 "},
      {1, "1t1 2t2 3t3 4t4 5t5 6t6 7t7 8t8 9t9 10t10 11t11 12t12 "},
      {2, "1t6 2t7 3t8 4t10 5t11 6t12 7t2 8t3 9t4 "},       // from row 5, every 4th left out
      {4, "1t11 2t12 3t1 4t2 5t4 6t5 7t6 8t7 9t9 10t10 "},  // from row 10, every 5th
      {5, "1t4 2t5 3t7 4t8 5t10 6t11 7t1 8t2 "},            // from row 15, every 3rd
      {6, "1t3 2t1 3t2 "},  // its own, places out of the library left out
      {3, "1t3 2t1 3t2 "},  // the favourite opens the crate of its name
  };
  for (const auto& c : cases) EXPECT_EQ(shown(c.row), c.want) << c.row;
  // The database's id of a row is the track's in the library, with a search too.
  m.setCursor(L::Crates, 2);
  m.setSearch("t1");
  ASSERT_EQ(m.size(L::Tracks), 3);  // t10 t11 t12
  EXPECT_EQ(m.assetOf(0), 9);
  EXPECT_EQ(m.assetOf(2), 11);
  EXPECT_EQ(m.wholeRow(2), 5);
  // Another list under the same search: filtered as it is shown.
  m.setCursor(L::Crates, 6);
  ASSERT_EQ(m.size(L::Tracks), 1);
  m.setCursor(L::Crates, 0);
  EXPECT_EQ(m.size(L::Tracks), 4);  // t1 t10 t11 t12
}

// Keys as the keystroke service posts them: the search (Command+F, Command+A, typed text,
// BackSpace, Escape), arrows in each list, Tab out of the field; Prepare keeps whole-list rows.
TEST(SeratoModel, KeysSearchAndPrepare) {
  SeratoModel m = SeratoModel::defaults();
  m.setVisibleRows(29, 29);
  m.setCursor(L::Tracks, 5);
  // Typing outside the field does nothing; arrows move the focused list.
  EXPECT_FALSE(m.key("x", "x", false));
  EXPECT_TRUE(m.key("Down", "", false));
  EXPECT_EQ(m.cursor(L::Tracks), 6);

  // "find Ноч": Command+F, Command+A, then the characters (Shift-less here).
  EXPECT_TRUE(m.key("f", "f", true));
  EXPECT_EQ(m.focus, "");
  EXPECT_TRUE(m.key("a", "a", true));
  for (const char* c : {"н", "О", "ч"}) EXPECT_TRUE(m.key("Cyrillic", c, false));
  EXPECT_EQ(m.searchText(), "нОч");
  ASSERT_EQ(m.tracks.size(), 13u);  // "Ночной город N": every 8th of 100
  EXPECT_EQ(m.tracks[1].title, "Ночной город 2");
  EXPECT_EQ(m.cursor(L::Tracks), 0);
  EXPECT_EQ(m.wholeRow(1), 9);
  EXPECT_EQ(m.unfiltered().size(), 100u);
  // Command+A then new text replaces it; the artist matches too, any case.
  EXPECT_TRUE(m.key("a", "a", true));
  for (const char* c : {"к", "Z"}) m.key("x", c, false);
  EXPECT_EQ(m.searchText(), "кZ");
  EXPECT_EQ(m.tracks.size(), 0u);
  EXPECT_TRUE(m.key("BackSpace", "", false));
  EXPECT_EQ(m.searchText(), "к");
  EXPECT_EQ(m.tracks.size(), 33u);  // artists "Кино" and "Зорька", no title with a к
  EXPECT_TRUE(m.key("BackSpace", "", false));
  EXPECT_EQ(m.tracks.size(), 100u);
  m.key("v", "V", false);
  // Down from the field moves the shown list; Tab leaves for the track list.
  EXPECT_TRUE(m.key("Down", "", false));
  EXPECT_EQ(m.cursor(L::Tracks), 1);
  EXPECT_TRUE(m.key("Tab", "", false));
  EXPECT_EQ(m.focus, "t");
  EXPECT_EQ(m.searchText(), "V");

  // Note 62 adds the cursor's track: a row of the whole list, once.
  const int row = m.wholeRow(m.cursor(L::Tracks));
  EXPECT_EQ(m.tracks[1].artist, m.unfiltered()[static_cast<size_t>(row)].artist);
  m.midi({0x9C, 62, 127}, 0);
  m.midi({0x9C, 62, 127}, 100);
  EXPECT_EQ(m.prepare, std::vector<int>{row});
  EXPECT_EQ(m.prepareCursor, 0);

  // Escape in the field clears the search and leaves it.
  m.key("f", "f", true);
  EXPECT_TRUE(m.key("Escape", "", false));
  EXPECT_EQ(m.focus, "t");
  EXPECT_EQ(m.searchText(), "");
  EXPECT_EQ(m.tracks.size(), 100u);
  EXPECT_TRUE(m.unfiltered().empty());

  // Arrows in Prepare move its cursor, clamped.
  m.setCursor(L::Tracks, 40);
  m.midi({0x9C, 62, 127}, 200);
  m.showPrepare(true);
  EXPECT_TRUE(m.key("Down", "", false));
  EXPECT_TRUE(m.key("Down", "", false));
  EXPECT_EQ(m.prepareCursor, 1);
  EXPECT_EQ(m.prepare, (std::vector<int>{row, 40}));
  EXPECT_EQ(m.cursor(L::Tracks), 40);
}

// The panel as a tree: favourites and special rows first, children shown only under expanded
// parents; the knob walks the rows shown, Left/Right collapse and expand the cursor's crate.
TEST(SeratoModel, CrateTreeShowsChildrenUnderExpandedParentsOnly) {
  SeratoModel m;
  ASSERT_TRUE(m.load(R"({"crates":[{"name":"House"},{"name":"All"},{"name":"Stems"},)"
                     R"({"name":"House","depth":0},{"name":"Deep","depth":1},)"
                     R"({"name":"Dub","depth":2},{"name":"Tech","depth":1},)"
                     R"({"name":"Disco","depth":0,"expanded":true},{"name":"Italo","depth":1},)"
                     R"({"name":"Top","depth":0,"smart":true}]})"));
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& c : m.crates) out.push_back(c.name + (c.depth ? "/" + std::to_string(c.depth) : ""));
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names(), (V{"House", "All", "Stems", "House", "Disco", "Italo/1", "Top"}));
  EXPECT_TRUE(m.crates.back().smart);
  m.setVisibleRows(20, 20);
  m.setFocus("c");
  m.setCursor(L::Crates, 3);
  struct Step {
    const char* key;
    bool changed;
    V shown;
    int cursor;
  } steps[] = {
      {"Right", true, {"House", "All", "Stems", "House", "Deep/1", "Tech/1", "Disco", "Italo/1", "Top"}, 3},
      {"Right", false, {"House", "All", "Stems", "House", "Deep/1", "Tech/1", "Disco", "Italo/1", "Top"}, 3},
      {"Down", true, {"House", "All", "Stems", "House", "Deep/1", "Tech/1", "Disco", "Italo/1", "Top"}, 4},
      {"Right", true, {"House", "All", "Stems", "House", "Deep/1", "Dub/2", "Tech/1", "Disco", "Italo/1", "Top"}, 4},
      {"Up", true, {"House", "All", "Stems", "House", "Deep/1", "Dub/2", "Tech/1", "Disco", "Italo/1", "Top"}, 3},
      {"Left", true, {"House", "All", "Stems", "House", "Disco", "Italo/1", "Top"}, 3},
      {"Up", true, {"House", "All", "Stems", "House", "Disco", "Italo/1", "Top"}, 2},
      {"Left", false, {"House", "All", "Stems", "House", "Disco", "Italo/1", "Top"}, 2},  // childless
  };
  for (const auto& s : steps) {
    EXPECT_EQ(m.key(s.key, "", false), s.changed) << s.key;
    EXPECT_EQ(names(), s.shown) << s.key;
    EXPECT_EQ(m.cursor(L::Crates), s.cursor) << s.key;
  }
  // The knob walks the rows shown: 4 down from "Stems" is "Top", past the hidden children.
  m.midi({0xBC, 26, 4}, 1000);
  EXPECT_EQ(m.crates[static_cast<size_t>(m.cursor(L::Crates))].name, "Top");
  // Collapsing the parent of the cursor's crate (a click on its triangle) takes the cursor to it;
  // expanding one above keeps the cursor on its crate.
  m.setCursor(L::Crates, 5);  // Italo
  EXPECT_TRUE(m.expand(4, false));
  EXPECT_EQ(m.cursor(L::Crates), 4);
  EXPECT_TRUE(m.expand(4, true));
  m.setCursor(L::Crates, 5);
  EXPECT_TRUE(m.expand(3, true));
  EXPECT_EQ(m.crates[static_cast<size_t>(m.cursor(L::Crates))].name, "Italo");
  EXPECT_FALSE(m.expand(-1, true));
  EXPECT_FALSE(m.expand(99, true));
}

// Each list keeps its track cursor: leaving a crate and coming back shows the row left there;
// a list opened for the first time starts on its first row.
TEST(SeratoModel, EachListKeepsItsOwnCursor) {
  SeratoModel m = SeratoModel::defaults();
  m.setVisibleRows(29, 29);
  m.ownCursors = false;
  m.setCursor(L::Tracks, 12);
  m.setCursor(L::Crates, 2);
  EXPECT_EQ(m.cursor(L::Tracks), 12);  // switched off: one cursor for every list
  m.setCursor(L::Crates, 0);
  m.ownCursors = true;
  m.setCursor(L::Tracks, 40);
  m.setCursor(L::Crates, 3);
  EXPECT_EQ(m.cursor(L::Tracks), 0);
  m.setCursor(L::Tracks, 7);
  m.setCursor(L::Crates, 0);
  EXPECT_EQ(m.cursor(L::Tracks), 40);
  EXPECT_LE(m.top(L::Tracks), 40);
  EXPECT_GT(m.top(L::Tracks) + 29, 40);
  // The knob in the crate panel opens every crate on its way, each keeping its own.
  m.setFocus("c");
  m.midi({0xBC, 26, 3}, 0);
  EXPECT_EQ(m.cursor(L::Crates), 3);
  EXPECT_EQ(m.cursor(L::Tracks), 7);
  // A favourite opens its crate's list, and with it that list's cursor.
  ASSERT_TRUE(m.load(R"({"crates":[{"name":"Deep","fav":true},{"name":"House"},{"name":"Deep"}]})"));
  m.setCursor(L::Crates, 2);
  m.setCursor(L::Tracks, 9);
  m.setCursor(L::Crates, 1);
  EXPECT_EQ(m.cursor(L::Tracks), 0);
  m.setCursor(L::Crates, 0);
  EXPECT_EQ(m.cursor(L::Tracks), 9);
}

// The knob's factor: 1 at 40 ms apart and slower, growing as the messages come quicker, and
// never past its top; the linear switch stays as it was.
TEST(SeratoModel, KnobCurveGrowsWithThePaceAndSaturates) {
  SeratoModel m = SeratoModel::defaults();
  m.knob = SeratoModel::Knob::Curve;
  m.accelMax = 6;
  EXPECT_EQ(m.knobFactor(40), 1);
  EXPECT_EQ(m.knobFactor(500), 1);
  double last = 1;
  for (double dt : {35.0, 25.0, 15.0, 8.0, 3.0, 0.0}) {
    const double f = m.knobFactor(dt);
    EXPECT_GT(f, last) << dt;
    EXPECT_LE(f, 6) << dt;
    last = f;
  }
  EXPECT_EQ(m.knobFactor(0), 6);
  // Flattening: the last 15 ms gain less than the first 15 ms below 40.
  EXPECT_LT(m.knobFactor(0) - m.knobFactor(15), m.knobFactor(25) - m.knobFactor(40));

  // A burst of three 63s 15 ms apart: the first as it is, the others by the curve.
  m.setVisibleRows(29, 29);
  m.setCursor(L::Tracks, 0);
  m.tracks.resize(2000);
  for (int i = 0; i < 3; ++i) m.midi({0xBC, 26, 63}, 1000 + 15.0 * i);
  const int each = static_cast<int>(std::lround(63 * m.knobFactor(15)));
  EXPECT_EQ(m.cursor(L::Tracks), 63 + 2 * each);
  m.knob = SeratoModel::Knob::Fixed;
  m.accel = 4;
  EXPECT_EQ(m.knobFactor(15), 4);
}

// By default the factor builds up over a quick run: each message less than 40 ms after the one
// before moves more than the last, up to a cap; a pause of 40 ms starts again from 1.
TEST(SeratoModel, KnobFactorBuildsUpOverABurst) {
  SeratoModel m = SeratoModel::defaults();
  m.setVisibleRows(29, 29);
  m.tracks.resize(5000);
  m.setCursor(L::Tracks, 0);
  std::vector<int> rows;
  double at = 1000;
  for (double gap : {0.0, 15.0, 15.0, 15.0, 15.0, 15.0, 80.0, 15.0}) {
    m.midi({0xBC, 26, 63}, at += gap);
    rows.push_back(m.lastKnobRows);
  }
  EXPECT_EQ(rows, (std::vector<int>{63, 189, 315, 441, 441, 441, 63, 189}));
  EXPECT_EQ(m.cursor(L::Tracks), 63 + 189 + 315 + 441 * 3 + 63 + 189);
  // Up as down.
  m.midi({0xBC, 26, 65}, at += 15);
  EXPECT_EQ(m.lastKnobRows, -315);
}

// With the focus on Prepare the knob and the steps move Prepare's cursor, clamped to its rows,
// and leave the track list alone.
TEST(SeratoModel, ThePrepareCursorMovesWithTheKnobAndTheSteps) {
  SeratoModel m = SeratoModel::defaults();
  m.setVisibleRows(29, 29);
  for (int row : {5, 9, 2, 30}) {
    m.setCursor(L::Tracks, row);
    m.midi({0x9C, 62, 127}, 0);
  }
  ASSERT_EQ(m.prepare, (std::vector<int>{5, 9, 2, 30}));
  EXPECT_EQ(m.prepareCursor, 0);
  m.showPrepare(true);
  ASSERT_EQ(m.focus, "p");
  const struct {
    std::vector<int> msg;
    int want;
  } moves[] = {{{0x9C, 61, 127}, 1}, {{0x9C, 61, 0}, 1},  {{0xBC, 26, 2}, 3},
               {{0xBC, 26, 9}, 3},   {{0x9C, 60, 127}, 2}, {{0xBC, 26, 120}, 0}};
  double at = 0;
  for (const auto& mv : moves) {
    m.midi(mv.msg, at += 100);
    EXPECT_EQ(m.prepareCursor, mv.want) << at;
  }
  EXPECT_EQ(m.cursor(L::Tracks), 30);
}

}  // namespace
}  // namespace marovek::sim
