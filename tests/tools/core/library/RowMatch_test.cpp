// Matching recognised row texts to special rows, crates and tracks.
#include "tools/core/library/RowMatch.h"

#include <gtest/gtest.h>

#include <random>

namespace marovek::Library {
namespace {

TEST(RowMatch, KeysOfTexts) {
  struct Case {
    const char* text;
    const char* norm;
    const char* canon;
  } cases[] = {
      {"  Deep House (2024)!", "deephouse2024", "deephouse2o24"},
      {"iTunes", "itunes", "ltunes"},
      {"Apple Music", "applemusic", "applemuslc"},
      {"B1G 10", "b1g10", "blglo"},
      {" .,;!?()[]+-*/ ♫ ▶ ", "", ""},
      {"Ünïcode ½", "ünïcode½", "ünïcode½"},
      // Canonically equivalent spellings give the same key.
      {"Cafe\xcc\x81", "caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(norm(c.text), c.norm) << c.text;
    EXPECT_EQ(canon(c.text), c.canon) << c.text;
  }
}

TEST(RowMatch, WeightedEditDistance) {
  struct Case {
    const char* a;
    const char* b;
    double d;
  } cases[] = {
      {"", "abc", 3},      {"abc", "", 3},        {"pa", "na", 0.5},  {"cat", "eat", 0.5},
      {"abc", "abd", 1},   {"same", "same", 0},   {"kitten", "sitting", 3},
      // Characters, not bytes: an accented letter is one substitution.
      {"caf\xc3\xa9", "cafe", 1}, {"cafe\xcc\x81", "caf\xc3\xa9", 0},
      {"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", "x", 1},  // one emoji with a skin tone
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(lev(c.a, c.b), c.d) << c.a << " / " << c.b;
}

TEST(RowMatch, LeadAndIcon) {
  EXPECT_EQ(stripLead("▸  Techno"), "Techno");
  EXPECT_EQ(stripLead("  ♫!"), "");
  EXPECT_EQ(stripLead("(12) Mix"), "12) Mix");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"▸ Techno", "Techno"}, {"Techno", "Techno"}, {"A Night", "Night"},
               {"X ", "X "},          {"  I  House", "House"}, {"ab cd", "ab cd"},
               {"", ""},              {"x\ty z", "y z"}};
  for (const auto& c : cases) EXPECT_EQ(cutIcon(c.in), c.out) << c.in;
}

TEST(RowMatch, SpecialRows) {
  struct Case {
    const char* text;
    int row;
  } cases[] = {{"▶ iTunes", 1}, {"Al1", 0},      {"AM", -1},           {"Stens", 2},
               {"All", 0},      {"Apple Musik", 3}, {"Deep House", -1}, {"", -1},
               {"! Stems", 2}};
  for (const auto& c : cases) EXPECT_EQ(specialRow(c.text), c.row) << c.text;
}

std::vector<Crate> crates(std::initializer_list<const char*> names) {
  std::vector<Crate> out;
  for (const char* n : names) out.emplace_back(std::string("id:") + n, n);
  return out;
}

TEST(RowMatch, CratePasses) {
  struct Case {
    std::vector<Crate> list;
    const char* text;
    const char* found;  // name, or null for no match
  } cases[] = {
      // The exact pass runs before the special guard.
      {crates({"Prepare Gig", "House"}), "Prepare Gig", "Prepare Gig"},
      {crates({"Prepare Gig", "House"}), "Prepare", nullptr},
      {crates({"Prepare Gig", "Histories"}), "Hlstory", nullptr},
      // Fuzzy: distance 1 allowed for a key of 5-7 characters.
      {crates({"House", "Techno"}), "lHouse", "House"},
      // The key is too short for fuzzy and prefix; the retry drops the stuck icon letter.
      {crates({"Dub", "Techno"}), "lDub", "Dub"},
      {crates({"Dub", "Techno"}), "|Dub", "Dub"},
      {crates({"Dub", "Techno"}), "l Dub", "Dub"},
      {crates({"Deep Tech", "Deep Teck"}), "Deep Tecb", nullptr},      // two at the same distance
      {crates({"Afterhours", "Warmup"}), "Aftenhoues", "Afterhours"},  // 8-11 chars: up to 2
      {crates({"Summer Warmup 2023", "Summer Warmup 2024"}), "Summer Warm…", nullptr},
      {crates({"Summer Warmup 2023", "Techno"}), "Summer Warm…", "Summer Warmup 2023"},
      {crates({"▸ Icons"}), "▸ Icons", "▸ Icons"},
      {{}, "House", nullptr},
      {crates({"House"}), "", nullptr},
      // A name as it stands wins over an earlier one that differs only in punctuation.
      {crates({"Hip Hop", "Hip-Hop"}), "Hip-Hop", "Hip-Hop"},
      {crates({"Hip-Hop", "Hip Hop"}), "Hip Hop", "Hip Hop"},
      {crates({"Hip Hop", "Hip-Hop"}), "  Hip-Hop ", "Hip-Hop"},
      {crates({"Hip Hop", "Hip-Hop"}), "\xe2\x96\xb8 Hip-Hop", "Hip-Hop"},
      // Neither as it stands: the first that differs only in punctuation, as before.
      {crates({"Hip Hop", "Hip-Hop"}), "Hip_Hop", "Hip Hop"},
      // Names of symbols alone.
      {crates({"House", "\xf0\x9f\x94\xa5", "\xe2\x98\x85\xe2\x98\x85\xe2\x98\x85"}),
       "\xf0\x9f\x94\xa5", "\xf0\x9f\x94\xa5"},
      {crates({"House", "\xf0\x9f\x94\xa5", "\xe2\x98\x85\xe2\x98\x85\xe2\x98\x85"}),
       "\xe2\x98\x85\xe2\x98\x85\xe2\x98\x85", "\xe2\x98\x85\xe2\x98\x85\xe2\x98\x85"},
      {crates({"\xe2\x98\x85\xe2\x98\x85"}), "\xe2\x98\x85\xe2\x98\x85\xe2\x98\x85", nullptr},
      // The same name in the other normalisation form is the name as it stands.
      {crates({"Caf\xc3\xa9 \xe2\x98\x85", "Caf\xc3\xa9 \xe2\x98\x86"}),
       "Cafe\xcc\x81 \xe2\x98\x86", "Caf\xc3\xa9 \xe2\x98\x86"},
  };
  for (const auto& c : cases) {
    const auto m = matchCrate(c.list, c.text);
    if (!c.found) {
      EXPECT_FALSE(m) << c.text << " gave " << (m ? m->name : "");
    } else {
      ASSERT_TRUE(m) << c.text;
      EXPECT_EQ(m->name, c.found) << c.text;
      EXPECT_EQ(m->id, std::string("id:") + c.found);
    }
  }
}

TEST(RowMatch, FuzzyDistanceLimitGrowsWithTheKey) {
  // "houseclassics" (13 characters) allows 3; a short key allows 1.
  EXPECT_TRUE(matchCrate1(crates({"House Classics"}), "Hoase Classlcs"));
  EXPECT_FALSE(matchCrate1(crates({"Trance"}), "Tnanke"));  // 6 characters, distance 2
  EXPECT_TRUE(matchCrate1(crates({"Trance"}), "Tnance"));
}

Rows list(std::initializer_list<std::pair<int, const char*>> rows) {
  Rows out;
  for (const auto& [n, t] : rows) {
    Track r;
    r.n = n;
    r.t = t;
    out.push_back(r);
  }
  return out;
}

TEST(RowMatch, Tracks) {
  struct Case {
    Rows tracks;
    bool byTitle;
    const char* text;
    std::optional<int> n;
  } cases[] = {
      {list({{12, "Night Drive"}, {3, "Other"}}), false, "12 Night Drive Nova 124 8A", 12},
      {list({{1, "Night Drive"}, {3, "Other"}}), false, "12 Night Drive Nova 124 8A", 1},
      {list({{1, "Intro"}, {2, "Outro"}}), false, "7 Intro", 1},  // no track 7: by title
      {list({{7, "Outro"}, {2, "Intro"}}), true, "7 Intro", 2},   // by title only
      {list({{1, "Abc"}}), false, "Abc", std::nullopt},            // titles under 4 never match
      {list({{1, "Deep Blue Sea"}, {2, "Deep Blue Seas"}}), true, "Deep Blue Seas", 2},
      {list({{1, "Deep Blue"}, {2, "Deep Blue"}}), true, "Deep Blue", 1},  // earlier stays
      {{}, false, "1 Intro", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(matchTrack(c.tracks, c.byTitle, c.text), c.n) << c.text;
}

// Titles beyond ASCII keep their normalised form after a match, ASCII ones are made again; every
// later match, after the kept titles' buffer has grown many times, finds the same rows.
TEST(RowMatch, KeptTitlesMatchAlike) {
  Rows tracks;
  const char* words[] = {"Ночной Город", "Café Élan", "Straße Nacht", "Plain Title",
                         "Ünïcode Dreams"};
  for (int i = 0; i < 2000; ++i) {
    Track t;
    t.n = i + 1;
    t.t = std::string(words[i % 5]) + " " + std::to_string(i);
    tracks.push_back(t);
  }
  const char* texts[] = {"ночной город 1000", "CAFE ELAN 1001", "Café Élan 1001",
                         "Straße Nacht 1997", "Plain Title 3",  "Ünïcode Dreams 1499"};
  std::vector<std::optional<int>> first;
  for (const char* text : texts) first.push_back(matchTrack(tracks, true, text));
  EXPECT_EQ(first[0], 1001);
  EXPECT_EQ(first[2], 1002);
  EXPECT_EQ(first[3], 1998);
  EXPECT_EQ(first[4], 4);
  EXPECT_EQ(first[5], 1500);
  for (size_t i = 0; i < std::size(texts); ++i)
    EXPECT_EQ(matchTrack(tracks, true, texts[i]), first[i]) << texts[i];
  std::string scratch;
  for (size_t i = 0; i < tracks.size(); ++i)
    ASSERT_EQ(tracks.normTitle(i, scratch), norm(tracks[i].t)) << i;
}

// A list's index finds the row that comparing every row finds: the earliest of equally good,
// the furthest agreement, a title's head standing twice in the reading (the first place counts),
// titles under 6 characters agreeing only whole, characters of several code points.
TEST(RowMatch, IndexFindsWhatEveryRowFinds) {
  struct Case {
    const char* name;
    Rows tracks;
    bool byTitle;
    const char* text;
    std::optional<int> n;
  } cases[] = {
      {"exact", list({{1, "Night Drive"}, {2, "Morning Walk"}}), true, "Morning Walk", 2},
      {"within a row's text", list({{4, "Other"}, {9, "Night Drive"}}), true,
       "12 Night Drive Nova 124 8A", 9},
      {"one title thrice", list({{5, "Deep Blue"}, {3, "Deep Blue"}, {9, "Deep Blue"}}), true,
       "Deep Blue", 5},
      {"two titles as far", list({{7, "Zero Deep Blue"}, {4, "Deep Blue Sea"}, {2, "Deep Blue Sky"}}),
       true, "Deep Blue S", 4},
      {"further later", list({{1, "Deep Blue"}, {2, "Deep Blue Seas"}, {3, "Deep Blue Sea"}}), true,
       "Deep Blue Seas", 2},
      {"head twice", list({{1, "Midnight Madness"}, {2, "Midnight Sun"}}), true,
       "Midnight Midnight Sun", 1},
      {"short whole", list({{1, "Dubs"}, {2, "Dubstep Anthem"}}), true, "Dubs", 1},
      {"short beside long", list({{1, "Dubs"}, {2, "Dubstep Anthem"}}), true, "Dubstep", 2},
      {"short longer", list({{1, "Acid"}, {2, "Acids"}}), true, "Acids", 2},
      {"shorts as far", list({{6, "Intro"}, {1, "Intro"}}), true, "7 Intro", 6},
      {"under four", list({{1, "Abc"}}), true, "Abc", std::nullopt},
      {"none", list({{1, "Night Drive"}}), true, "Morning Walk", std::nullopt},
      {"number", list({{12, "Night Drive"}, {3, "Other"}}), false, "12 Other", 12},
      {"number absent", list({{1, "Intro"}, {2, "Outro"}}), false, "7 Outro", 2},
      {"number beyond the cell", list({{12345, "Night Drive"}}), false, "1234 Night Drive", 12345},
      {"Cyrillic", list({{1, "Ночной Город"}, {2, "Ночной Город 2"}}), true, "ночной город 2", 2},
      {"composed alike", list({{1, "Cafe\xcc\x81 Noir"}}), true, "Caf\xc3\xa9 Noir", 1},
      // q and q̃ are different characters although one's bytes begin the other's.
      {"mark apart", list({{1, "Abcdq"}}), true, "Abcdq\xcc\x83 x", std::nullopt},
      {"mark further", list({{1, "Abcdefq"}, {2, "Abcdefq\xcc\x83"}}), true, "abcdefq\xcc\x83z",
       2},
      {"mark short of it", list({{1, "Abcdefq"}, {2, "Abcdefq\xcc\x83"}}), true, "abcdefqz", 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rows indexed = c.tracks;
    indexTracks(indexed);
    ASSERT_TRUE(indexed.titleIndex());
    EXPECT_EQ(matchTrack(c.tracks, c.byTitle, c.text), c.n);
    EXPECT_EQ(matchTrack(indexed, c.byTitle, c.text), c.n);
  }
  // Rows changed after the index was made let it go.
  Rows rows = list({{1, "Night Drive"}});
  indexTracks(rows);
  rows.push_back(Track{2, "", "Morning Walk", "", "", "", "", false});
  EXPECT_FALSE(rows.titleIndex());
  EXPECT_EQ(matchTrack(rows, true, "Morning Walk"), 2);
}

// Titles and readings from a few characters (some of two code points, some one character of
// two), so that many titles share heads and agree equally far, some sharing a long beginning:
// the index finds the row that comparing every row finds, comparing a small part of the rows.
TEST(RowMatch, IndexAgreesOnManyTitles) {
  const char* alphabet[] = {"a", "b", "c", "\xc3\xa9", "\xd0\xb6", "q\xcc\x83", "q", "1", " "};
  std::mt19937 random(20240611);
  auto text = [&](size_t most) {
    std::string out;
    for (size_t n = random() % (most + 1); n > 0; --n) out += alphabet[random() % std::size(alphabet)];
    return out;
  };
  Rows plain;
  std::vector<std::string> titles;
  for (int i = 0; i < 1500; ++i) {
    // Some with a long beginning in common.
    titles.push_back((i % 4 ? "" : "Deep House Classics ") + text(i % 3 ? 9 : 14));
    plain.push_back(Track{1 + i, "", titles.back(), "", "", "", "", false});
  }
  Rows indexed = plain;
  indexTracks(indexed);
  size_t compared = 0, found = 0;
  for (int k = 0; k < 300; ++k) {
    // A reading of a title, cut or run on, or none.
    std::string reading = k % 3 == 0 ? text(24) : titles[random() % titles.size()];
    if (k % 3 == 1) reading = reading.substr(0, random() % (reading.size() + 1)) + text(6);
    if (k % 3 == 2) reading = text(4) + reading + text(4);
    const auto want = matchTrack(plain, true, reading);
    titlesCompared = 0;
    ASSERT_EQ(matchTrack(indexed, true, reading), want) << "«" << reading << "»";
    compared += titlesCompared;
    found += want.has_value();
  }
  EXPECT_GT(found, 80u) << compared;
  EXPECT_LT(compared, 300 * plain.size() / 10) << found;
}

}  // namespace
}  // namespace marovek::Library
