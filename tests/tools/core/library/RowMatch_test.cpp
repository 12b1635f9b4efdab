// Matching recognised row texts to special rows, crates and tracks.
#include "tools/core/library/RowMatch.h"

#include <gtest/gtest.h>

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
      {crates({"Deep Tech", "Deep Teck"}), "Deep Tecb", nullptr},  // two at the same distance
      {crates({"Afterhours", "Warmup"}), "Aftenhoues", "Afterhours"},  // 8-11 chars: up to 2
      {crates({"Summer Warmup 2023", "Summer Warmup 2024"}), "Summer Warm…", nullptr},
      {crates({"Summer Warmup 2023", "Techno"}), "Summer Warm…", "Summer Warmup 2023"},
      {crates({"▸ Icons"}), "▸ Icons", "▸ Icons"},
      {{}, "House", nullptr},
      {crates({"House"}), "", nullptr},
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

}  // namespace
}  // namespace marovek::Library
