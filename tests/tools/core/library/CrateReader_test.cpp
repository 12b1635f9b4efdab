/*
 * Writes crate, smart crate and database files record by record into a temporary library, reads
 * them back through crate and crateRows, and checks the rows. The helpers nest tagged records into
 * the bytes of a file, and the fixture supplies a four-track database that crate entries are
 * matched to by path. Rows are compared as "path#number" strings: the number shows the track's
 * place in the crate, the order shows the sort. Sub-crates join in only when a crate list is
 * passed and the preference is "1", so tests set prefOverride before reading.
 */
#include "tools/core/library/CrateReader.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/tools/core/library/LibraryTestUtil.h"
#include "tools/core/library/Crates.h"

namespace marovek::Library {
namespace {

using test::rec;
using test::textRec;
using test::u32;

// Genre, added time and missing flag get a sub-record only when set, so a default argument gives a
// track that lacks the field, not one with an empty value.
std::string dbTrack(const std::string& path, const std::string& bpm, const std::string& genre = "",
                    uint32_t added = 0, bool missing = false) {
  std::string sub = textRec("pfil", path) + textRec("tsng", "T " + path) + textRec("tbpm", bpm);
  if (!genre.empty()) sub += textRec("tgen", genre);
  if (added) sub += rec("uadd", u32(added));
  if (missing) sub += rec("bmis", "\x01");
  return rec("otrk", sub);
}

// Repeated paths are written as they stand, so a test can check how the reader treats duplicates.
std::string entries(const std::vector<std::string>& paths) {
  std::string out = rec("vrsn", test::u16("1.0/Serato ScratchLive Crate"));
  for (const auto& p : paths) out += rec("otrk", textRec("ptrk", p));
  return out;
}

std::string sortRecord(const std::string& col) {
  return rec("osrt", textRec("tvcn", col) + rec("brev", "\0"));
}

// One smart crate rule as rules writes it: c goes into "trft", k into "urkt", n into "urpt" and s
// into "trpt". Both operands are always written, so a text rule carries a zero and a numeric rule
// an empty text.
struct RuleSpec {
  std::string c;
  uint32_t k;
  uint32_t n;
  std::string s;
};
std::string rules(const std::vector<RuleSpec>& list) {
  std::string out;
  for (const auto& r : list)
    out += rec("rurt", textRec("trft", r.c) + rec("urkt", u32(r.k)) + rec("urpt", u32(r.n)) +
                           textRec("trpt", r.s));
  return out;
}

// Serato's "match all" (1) or "match any" (0) setting of a smart crate.
std::string matchAll(bool all) {
  return rec("rart", rec("brut", all ? "\x01" : std::string(1, '\0')));
}

std::vector<std::string> paths(const CrateTracks& c) {
  std::vector<std::string> out;
  for (const auto& t : c.tracks) out.push_back(t.path + "#" + std::to_string(t.n));
  return out;
}

using Paths = std::vector<std::string>;

class CrateReaderTest : public testing::Test {
 protected:
  void SetUp() override {
    // 1705276800 is the start of 1/15/24 in UTC: m/a.mp3 lies one second after it and m/b.mp3
    // exactly on it, which tests the limit of the "added after" rule. BPM 124.6 rounds to 125 and
    // 124.4 to 124, and sorting by BPM puts m/d.mp3 before m/c.mp3.
    lib_.file("database V2", dbTrack("m/a.mp3", "120", "Deep House", 1705276801) +
                                 dbTrack("m/b.mp3", "121", "Techno", 1705276800) +
                                 dbTrack("m/c.mp3", "124.6", "house", 0, true) +
                                 dbTrack("m/d.mp3", "124.4", "HOUSE music"));
  }
  test::TempLibrary lib_;
};

TEST_F(CrateReaderTest, EntriesJoinTheDatabase) {
  // Numbers follow first appearance: m/b.mp3 is 1, m/a.mp3 is 2, the second m/b.mp3 uses up no
  // number, Unknown is 3 and m/c.mp3 is 4.
  lib_.crate("Mix", sortRecord("song") +
                        entries({"m/b.mp3", "m/a.mp3", "m/b.mp3", "x/Unknown.flac", "m/c.mp3"}) +
                        sortRecord("artist"));
  const CrateTracks c = crate("Mix");
  EXPECT_EQ(c.name, "Mix");
  EXPECT_FALSE(c.smart);
  // Of the two sort records the later one, "artist", is reported, while the rows are still sorted
  // by BPM.
  EXPECT_EQ(c.sort, (Sort{"bpm", false, "artist"}));
  // The duplicate keeps its first number; a missing file stays; an unknown one comes last.
  EXPECT_EQ(paths(c), (Paths{"/m/a.mp3#2", "/m/b.mp3#1", "/m/c.mp3#4", "/x/Unknown.flac#3"}));
  // Without a database record the title is the file name without its extension, and the other
  // texts are empty.
  EXPECT_EQ(c.tracks[3], (Track{3, "/x/Unknown.flac", "Unknown", "", "", "", "", false}));
  EXPECT_EQ(c.tracks[0].t, "T m/a.mp3");
}

TEST_F(CrateReaderTest, SubCrates) {
  lib_.crate("House", sortRecord("song") + entries({"m/a.mp3"}));
  lib_.crate("House%%Deep", sortRecord("artist") + entries({"m/b.mp3", "m/a.mp3"}));
  lib_.crate("House%%Deep%%Tech", entries({"m/d.mp3"}));
  // Shares the letters "House" but not the "%%" separator, so its track must not turn up among
  // those of House.
  lib_.crate("Housewares", entries({"m/c.mp3"}));
  const std::vector<FileCrate> list = crates();

  struct Case {
    const char* name;
    std::string include;  // the preference's value; empty for none
    std::string id;
    Paths want;
    std::optional<std::string> file;
  };
  // With the preference on, House gives m/a.mp3 as 1, Deep adds m/b.mp3 as 2 while its m/a.mp3 is
  // already there, and Tech adds m/d.mp3 as 3. The sort column is that of the crate asked for, not
  // of a sub-crate.
  const std::vector<Case> cases = {
      {"without the preference", "", "House", {"/m/a.mp3#1"}, "song"},
      {"preference not exactly 1", "true", "House", {"/m/a.mp3#1"}, "song"},
      {"own tracks, then each sub-crate's",
       "1",
       "House",
       {"/m/a.mp3#1", "/m/b.mp3#2", "/m/d.mp3#3"},
       "song"},
      {"a sub-crate includes its own sub-crates",
       "1",
       "House%%Deep",
       {"/m/a.mp3#2", "/m/b.mp3#1", "/m/d.mp3#3"},
       "artist"},
  };
  for (const auto& c : cases) {
    // Clearing first makes an empty include mean an absent preference, not the value left by the
    // previous case.
    prefOverride()->clear();
    if (!c.include.empty()) (*prefOverride())["library_include_subcrates"] = c.include;
    const CrateTracks got = crate(c.id, list);
    EXPECT_EQ(paths(got), c.want) << c.name;
    EXPECT_EQ(got.sort.file, c.file) << c.name;
  }

  // Without a list nothing is added, whatever the preference.
  EXPECT_EQ(paths(crate("House")), (Paths{"/m/a.mp3#1"}));

  // A missing parent file with readable sub-crates: their tracks and no error, no sort column.
  std::filesystem::remove(lib_.root() / "Subcrates/House.crate");
  const CrateTracks orphan = crate("House", crates());
  EXPECT_EQ(paths(orphan), (Paths{"/m/a.mp3#2", "/m/b.mp3#1", "/m/d.mp3#3"}));
  EXPECT_EQ(orphan.sort.file, std::nullopt);
  EXPECT_EQ(orphan.name, "House");
  // The only file to read is missing: the error.
  EXPECT_THROW(crate("Housewares%%None", crates()), CrateNotFound);
  prefOverride()->clear();
  // With the preference off the sub-crates do not count, so the missing parent file is an error
  // again.
  EXPECT_THROW(crate("House", crates()), CrateNotFound);
}

TEST_F(CrateReaderTest, SmartCrateRules) {
  // x/none.mp3 has no database record. In the cases below it is listed only when the rules are
  // switched off, which tells that apart from rules that match every known track.
  const Paths all = {"m/a.mp3", "m/b.mp3", "m/c.mp3", "m/d.mp3", "x/none.mp3"};
  struct Case {
    const char* name;
    std::vector<RuleSpec> rules;
    Paths want;
    std::optional<bool> all = std::nullopt;  // the "rart" setting, absent by default
    bool settingLast = false;                // written after the rules instead of before
  };
  // Numbers are given after filtering: "genre contains" drops m/b.mp3, so m/c.mp3 is 2 and m/d.mp3
  // is 3. One rule that cannot be applied switches off the whole set, with match any as well.
  // "Added after" is strict, so m/b.mp3, exactly on the limit, is left out.
  const std::vector<Case> cases = {
      {"genre contains",
       {{"cond_con_str", 9, 0, "house"}},
       {"/m/a.mp3#1", "/m/d.mp3#3", "/m/c.mp3#2"}},
      {"BPM at least 125, rounded", {{"cond_greq_uint", 15, 125, ""}}, {"/m/c.mp3#1"}},
      {"all rules must hold",
       {{"cond_con_str", 9, 0, "house"}, {"cond_lseq_uint", 15, 124, ""}},
       {"/m/a.mp3#1", "/m/d.mp3#2"}},
      {"set to match all",
       {{"cond_con_str", 9, 0, "house"}, {"cond_lseq_uint", 15, 124, ""}},
       {"/m/a.mp3#1", "/m/d.mp3#2"},
       true},
      {"set to match any",
       {{"cond_con_str", 9, 0, "deep"}, {"cond_con_str", 9, 0, "techno"}},
       {"/m/a.mp3#1", "/m/b.mp3#2"},
       false},
      {"match any after the rules",
       {{"cond_greq_uint", 15, 125, ""}, {"cond_con_str", 9, 0, "techno"}},
       {"/m/b.mp3#1", "/m/c.mp3#2"},
       false,
       true},
      {"match any with an unsupported rule shows every track",
       {{"cond_con_str", 9, 0, "deep"}, {"cond_con_str", 8, 0, "x"}},
       {"/m/a.mp3#1", "/m/b.mp3#2", "/m/d.mp3#4", "/m/c.mp3#3", "/x/none.mp3#5"},
       false},
      {"added after", {{"cond_aft_time", 25, 0, "1/15/24"}}, {"/m/a.mp3#1"}},
      {"added after, four-digit year", {{"cond_aft_time", 25, 0, "1/15/2024"}}, {"/m/a.mp3#1"}},
      {"an unsupported field switches every rule off",
       {{"cond_con_str", 9, 0, "house"}, {"cond_con_str", 8, 0, "x"}},
       {"/m/a.mp3#1", "/m/b.mp3#2", "/m/d.mp3#4", "/m/c.mp3#3", "/x/none.mp3#5"}},
      {"an unreadable date switches every rule off",
       {{"cond_con_str", 9, 0, "techno"}, {"cond_aft_time", 25, 0, "1/15"}},
       {"/m/a.mp3#1", "/m/b.mp3#2", "/m/d.mp3#4", "/m/c.mp3#3", "/x/none.mp3#5"}},
      {"an unknown track fails numeric rules",
       {{"cond_lseq_uint", 15, 1000, ""}},
       {"/m/a.mp3#1", "/m/b.mp3#2", "/m/d.mp3#4", "/m/c.mp3#3"}},
  };
  for (const auto& c : cases) {
    // Without a setting no record is written, and the rules must then act as match all.
    const std::string setting = c.all ? matchAll(*c.all) : "";
    const std::string rs = rules(c.rules);
    lib_.smart("S", (c.settingLast ? rs + setting : setting + rs) + entries(all));
    const CrateTracks got = crate("smart:S", crates());
    EXPECT_TRUE(got.smart);
    EXPECT_EQ(got.name, "S");
    EXPECT_EQ(paths(got), c.want) << c.name;
  }
  EXPECT_THROW(crate("smart:Nope"), CrateNotFound);
}

TEST_F(CrateReaderTest, RuleRecordsReadTheirLastValueAndShortIntegers) {
  // "urpt" of 3 bytes reads 0; "trtt" after "trpt" wins; unknown sub-records are skipped.
  const std::string rule = rec("rurt", textRec("trft", "cond_greq_uint") + rec("urkt", u32(15)) +
                                           rec("urpt", "\0\0\x7F") + rec("zzzz", "x")) +
                           rec("rurt", textRec("trft", "cond_con_str") + rec("urkt", u32(9)) +
                                           textRec("trpt", "techno") + textRec("trtt", "house"));
  lib_.smart("S", rule + entries({"m/a.mp3", "m/b.mp3"}));
  // m/b.mp3 is Techno and would be the match if the first text counted; the later "house" leaves
  // only m/a.mp3.
  EXPECT_EQ(paths(crate("smart:S")), (Paths{"/m/a.mp3#1"}));
}

TEST_F(CrateReaderTest, IdsOutsideTheCrateFoldersAreNeverOpened) {
  // Files that a path built from the id would reach if it were used as it stands.
  lib_.file("secret.crate", entries({"m/a.mp3"}));
  lib_.file("secret.scrate", entries({"m/a.mp3"}));
  lib_.file("Subcrates/dir/inner.crate", entries({"m/a.mp3"}));
  EXPECT_THROW(crate("smart:../secret"), CrateNotFound);
  for (const std::string& id : std::vector<std::string>{
           "../secret", "dir/inner", "House/../../secret", std::string("a\0b", 3), "/etc/passwd"}) {
    EXPECT_THROW(crate(id), CrateNotFound) << id;
    prefOverride()->insert({"library_include_subcrates", "1"});
    // A sub-crate in the list takes the path on which a missing parent is no error, so here the
    // proof is an empty result instead of an exception.
    const std::vector<FileCrate> list = {{id + "%%x", "x", 1, false}};
    EXPECT_TRUE(crate(id, list).tracks.empty()) << id;
    prefOverride()->clear();
  }
}

// A file that ends inside a record (read while Serato rewrites it, or left by a crash): the
// whole records before the cut are the list, the cut one is no track, and the crate is named.
TEST_F(CrateReaderTest, ARecordCutByTheEndOfTheFileIsLeftOut) {
  const std::string five = entries({"m/a.mp3", "m/b.mp3", "m/d.mp3", "m/x1.mp3", "m/x2.mp3"});
  // Its size places the cuts: 8 bytes of header, 8 for the header of the path and 16 for eight
  // UTF-16 characters, 32 in all.
  const std::string lastRecord = rec("otrk", textRec("ptrk", "m/x2.mp3"));
  // Dropping 6 bytes removes the last three characters of the final path, and keeping 5 bytes of
  // the last record ends inside its 8-byte header. A cut exactly between two records cannot be
  // noticed, so cut is false there.
  struct Case {
    const char* what;
    size_t keep;  // bytes of `five` in the file
    Paths rows;
    bool cut;
  } cases[] = {
      {"whole",
       five.size(),
       {"/m/a.mp3#1", "/m/b.mp3#2", "/m/d.mp3#3", "/m/x1.mp3#4", "/m/x2.mp3#5"},
       false},
      {"inside the last path",
       five.size() - 6,
       {"/m/a.mp3#1", "/m/b.mp3#2", "/m/d.mp3#3", "/m/x1.mp3#4"},
       true},
      {"inside the last record's header",
       five.size() - lastRecord.size() + 5,
       {"/m/a.mp3#1", "/m/b.mp3#2", "/m/d.mp3#3", "/m/x1.mp3#4"},
       true},
      {"right after a whole record",
       five.size() - lastRecord.size(),
       {"/m/a.mp3#1", "/m/b.mp3#2", "/m/d.mp3#3", "/m/x1.mp3#4"},
       false},
      {"inside the version record", 10, {}, true},
  };
  for (const auto& c : cases) {
    lib_.crate("Cut", five.substr(0, c.keep));
    const CrateRows got = crateRows("Cut");
    Paths rows;
    for (const auto& t : got.rows.tracks()) rows.push_back(t.path + "#" + std::to_string(t.n));
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, c.rows) << c.what;
    EXPECT_EQ(got.cut, c.cut ? Paths{"Cut"} : Paths{}) << c.what;
  }
  // A cut smart crate and a cut sub-crate read beside whole ones are named alike.
  lib_.smart("Hot", five.substr(0, five.size() - 6));
  EXPECT_EQ(crateRows("smart:Hot").rows.size(), 4u);
  EXPECT_EQ(crateRows("smart:Hot").cut, Paths{"smart:Hot"});
  prefOverride()->insert({"library_include_subcrates", "1"});
  lib_.crate("Top", entries({"m/a.mp3"}));
  const std::string sub = entries({"m/b.mp3", "m/d.mp3"});
  // The cut loses m/d.mp3, so Top shows its own m/a.mp3 and the sub-crate's m/b.mp3, and only the
  // sub-crate's id is reported.
  lib_.crate("Top%%Sub", sub.substr(0, sub.size() - 6));
  const std::vector<FileCrate> list = {{"Top", "Top", 0, false}, {"Top%%Sub", "Sub", 1, false}};
  const CrateRows top = crateRows("Top", list);
  EXPECT_EQ(top.rows.size(), 2u);
  EXPECT_EQ(top.cut, Paths{"Top%%Sub"});
  prefOverride()->clear();
}

}  // namespace
}  // namespace marovek::Library
