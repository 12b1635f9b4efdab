/*
 * Checks how the bytes of "database V2" become tracks and how rows are made from those.
 * parseDatabase takes the bytes and gives order, the path keys in file order, and byPath, the
 * track for each key. database keeps its last result and reads the file again when the
 * modification time changes. allTracks and allRows leave out missing files, number the rest and
 * sort by BPM; they are compared with rows worked out here from parseDatabase.
 */
#include "tools/core/library/Database.h"

#include <gtest/gtest.h>

#include "tests/tools/core/library/LibraryTestUtil.h"
#include "tools/core/library/CrateReader.h"
#include "tools/core/library/Sort.h"
#include "tools/core/library/Track.h"

namespace marovek::Library {
namespace {

using test::rec;
using test::textRec;
using test::u16;
using test::u32;
using namespace std::string_literals;

// The other fields keep their defaults, so comparing whole tracks also shows that nothing else was
// set.
DBTrack titled(std::string path, std::optional<std::string> title) {
  DBTrack d;
  d.path = std::move(path);
  d.t = std::move(title);
  return d;
}

// extra is appended after the path as it stands, so callers pass sub-records that are already
// encoded.
std::string otrk(std::string_view path, std::string_view extra = "") {
  return rec("otrk", textRec("pfil", path) + std::string(extra));
}

TEST(Database, RecordsBecomeTracks) {
  DBTrack full;
  full.path = "Music/a.mp3";
  full.t = "Title";
  full.a = "Артист";
  full.b = "128";
  full.k = "8A";
  full.c = "note";
  full.p = true;
  full.miss = true;
  full.g = "House";
  full.y = "2024";
  full.add = 1700000000;
  const std::string allFields = otrk(
      full.path, textRec("tsng", "Title") + textRec("tart", "Артист") + textRec("tbpm", "128") +
                     textRec("tkey", "8A") + textRec("tcom", "note") + rec("bply", "\x01") +
                     rec("bmis", "\x01") + textRec("tgen", "House") + textRec("ttyr", "2024") +
                     rec("uadd", u32(1700000000)) + rec("zzzz", "ignored"));

  DBTrack bare;
  bare.path = "b.mp3";
  // An empty title differs from no title: a "tsng" record of length 0 gives the first, its absence
  // the second.
  DBTrack emptyTitle = bare;
  emptyTitle.t = "";

  struct Case {
    const char* name;
    std::string bytes;
    std::vector<DBTrack> want;  // in order
  };
  // The truncated records claim 0x100, that is 256, bytes but end sooner. The sub-records that are
  // there still count, and a title that claims 16 bytes but has 2 gives "x"; the crate reader, in
  // contrast, drops a cut entry. A path of one byte is less than a UTF-16 unit, so that record
  // makes no track.
  const std::vector<Case> cases = {
      {"empty file", "", {}},
      {"shorter than a header", "otrk\0\0"s, {}},
      {"every field", allFields, {full}},
      {"other top-level records skipped",
       rec("vrsn", u16("2.0")) + rec("ostr", "x") + otrk("b.mp3"),
       {bare}},
      {"otrk without sub-records", rec("otrk", "") + rec("otrk", "abc"), {}},
      {"no pfil", rec("otrk", textRec("tsng", "x")), {}},
      {"one-byte pfil", rec("otrk", rec("pfil", "\0"s) + textRec("tsng", "x")), {}},
      {"empty text is present but empty", otrk("b.mp3", rec("tsng", "")), {emptyTitle}},
      {"uadd of 3 or 5 bytes is ignored",
       otrk("b.mp3", rec("uadd", "\0\0\x01"s)) + otrk("c.mp3", rec("uadd", "\0\0\0\x01\x02"s)),
       {bare, titled("c.mp3", std::nullopt)}},
      {"bply 0x02 is false", otrk("b.mp3", rec("bply", "\x02")), {bare}},
      {"later sub-record overwrites",
       otrk("b.mp3", textRec("tsng", "one") + textRec("tsng", "") + rec("bply", "\x01") +
                         rec("bply", "\0"s)),
       {emptyTitle}},
      {"truncated otrk reads what is there",
       "otrk\0\0\x01\0"s + textRec("pfil", "b.mp3") + textRec("tsng", ""),
       {emptyTitle}},
      {"truncated inside the title",
       "otrk\0\0\x01\0"s + textRec("pfil", "b.mp3") + "tsng\0\0\0\x10\0x"s,
       {titled("b.mp3", "x")}},
  };
  for (const auto& c : cases) {
    const Database db = parseDatabase(c.bytes);
    // Both sizes are checked because order and byPath must hold the same tracks. Asserting ends
    // the test before the loop could index past a shorter list.
    ASSERT_EQ(db.order.size(), c.want.size()) << c.name;
    ASSERT_EQ(db.byPath.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(db.order[i], u16(c.want[i].path)) << c.name;
      EXPECT_EQ(db.byPath.at(std::string(db.order[i])), c.want[i]) << c.name;
    }
  }
}

TEST(Database, DuplicatePathReplacesInPlace) {
  // The second a.mp3 has neither a title nor the "bply" flag, so values carried over from the
  // first would show in the checks below.
  const std::string bytes = otrk("a.mp3", textRec("tsng", "first") + rec("bply", "\x01")) +
                            otrk("b.mp3") + otrk("a.mp3", textRec("tart", "second"));
  const Database db = parseDatabase(bytes);
  ASSERT_EQ(db.order.size(), 2u);
  EXPECT_EQ(db.order[0], u16("a.mp3"));
  EXPECT_EQ(db.order[1], u16("b.mp3"));
  const DBTrack& a = db.byPath.at(u16("a.mp3"));
  EXPECT_EQ(a.t, std::nullopt);  // the later record replaces the whole track
  EXPECT_EQ(a.a, "second");
  EXPECT_FALSE(a.p);
}

TEST(Database, PathKeysAreRawEvenBytes) {
  // An odd final byte is not part of the key; different normalisation or case are different keys.
  const std::string bytes = rec("otrk", rec("pfil", u16("x.mp3") + "\x01")) + otrk("X.mp3") +
                            otrk("e\xCC\x81.mp3") + otrk("\xC3\xA9.mp3");
  const Database db = parseDatabase(bytes);
  EXPECT_EQ(db.order.size(), 4u);
  EXPECT_EQ(db.byPath.at(u16("x.mp3")).path, "x.mp3");
}

TEST(Database, ReReadOnlyWhenTheModificationTimeChanges) {
  test::TempLibrary lib;
  lib.file("database V2", otrk("a.mp3"));
  lib.touch("database V2", 1700000000, 500);
  EXPECT_EQ(database()->order.size(), 1u);

  // Same time to the nanosecond: the new content is not read.
  lib.file("database V2", otrk("a.mp3") + otrk("b.mp3"));
  // Writing the file changes its time, so the old time is put back and only the content differs.
  lib.touch("database V2", 1700000000, 500);
  EXPECT_EQ(database()->order.size(), 1u);

  // One nanosecond is enough to count as a change.
  lib.touch("database V2", 1700000000, 501);
  EXPECT_EQ(database()->order.size(), 2u);

  // A removed or unreadable file leaves the last good result.
  std::filesystem::remove(lib.root() / "database V2");
  EXPECT_EQ(database()->order.size(), 2u);
  // A directory with this name exists but cannot be read as a file, which tests a failed read and
  // not just an absent file.
  std::filesystem::create_directory(lib.root() / "database V2");
  EXPECT_EQ(database()->order.size(), 2u);
}

TEST(Database, FileTitle) {
  // The extension starts at the last dot of the last path component and is cut only if something
  // follows that dot. So "a.b.flac" gives "a.b", "ends." and ".." stay whole, ".hidden" becomes
  // empty, and the dot in "dir.x" does not count.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Music/track.mp3", "track"},
      {"a.b.flac", "a.b"},
      {"dir/noext", "noext"},
      {"dir/ends.", "ends."},
      {"dir/", ""},
      {"", ""},
      {"dir.x/name", "name"},
      {".hidden", ""},
      {"Папка/Песня.mp3", "Песня"},
      {"dir/..", ".."},
      {"a..b", "a."},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(fileTitle(path), want) << path;
}

TEST(Database, AllTracksLeavesOutMissingFilesAndUsesFileTitles) {
  test::TempLibrary lib;
  lib.file("database V2",
           otrk("m/one.mp3", textRec("tbpm", "120") + rec("bmis", "\x01")) +
               otrk("m/two.mp3", textRec("tbpm", "121") + rec("tsng", "")) +
               otrk("m/three.mp3", textRec("tsng", "Three") + textRec("tbpm", "119")));
  const std::vector<Track> rows = allTracks();
  ASSERT_EQ(rows.size(), 2u);
  // m/one.mp3 is missing and takes no number, so m/two.mp3 is 1 and m/three.mp3 is 2; BPM 119 then
  // puts number 2 first.
  EXPECT_EQ(rows[0], (Track{2, "/m/three.mp3", "Three", "", "119", "", "", false}));
  EXPECT_EQ(rows[1], (Track{1, "/m/two.mp3", "two", "", "121", "", "", false}));
}

// All's rows, read from the file a piece at a time, are those the whole database gives: the
// later record of a path in the earlier one's place, missing files left out, numbered in that
// order and sorted by BPM. A file that cannot be read gives the last good reading.
TEST(Database, AllRowsAreThoseOfTheWholeDatabase) {
  // Works out the expected rows from the fully parsed database. Numbers count the rows kept so
  // far, so a missing track leaves no gap.
  auto reference = [](std::string_view bytes) {
    const Database db = parseDatabase(bytes);
    std::vector<Track> rows;
    for (const std::string_view key : db.order) {
      const DBTrack& d = db.byPath.at(std::string(key));
      if (!d.miss) rows.push_back(trackRow(int(rows.size()) + 1, d.path, d));
    }
    sortTracks(rows, Sort{"bpm", false, std::nullopt});
    return rows;
  };
  const std::string gone = rec("bmis", "\x01");
  auto track = [](const char* path, const char* title, const char* bpm, std::string more = "") {
    return otrk(path, textRec("tsng", title) + textRec("tbpm", bpm) + more);
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> titles;  // as sorted
  };
  // With three records of a.mp3 the path keeps the place of the first, after c.mp3, and takes the
  // content of the last, A3 at 120 BPM. The middle one, missing and at 90 BPM, must leave no
  // trace.
  const std::vector<Case> cases = {
      {"a later record in the earlier place",
       track("a.mp3", "A1", "120") + track("b.mp3", "B", "120") + track("a.mp3", "A2", "120"),
       {"A2", "B"}},
      {"a later missing record takes it out",
       track("a.mp3", "A1", "120") + track("b.mp3", "B", "121") + track("a.mp3", "A2", "120", gone),
       {"B"}},
      {"found again, back in its first place",
       track("a.mp3", "A1", "120", gone) + track("b.mp3", "B", "120") + track("a.mp3", "A2", "120"),
       {"A2", "B"}},
      {"three of a path, other paths between",
       track("c.mp3", "C", "119") + track("a.mp3", "A1", "120") + track("b.mp3", "B", "120") +
           track("a.mp3", "A2", "90", gone) + track("a.mp3", "A3", "120") + rec("vrsn", "x"),
       {"C", "A3", "B"}},
      {"paths of one letter's case apart are two tracks",
       track("x.mp3", "lower", "100") + track("X.mp3", "upper", "100"),
       {"lower", "upper"}},
  };
  test::TempLibrary lib;
  for (const auto& c : cases) {
    lib.file("database V2", c.bytes);
    const std::vector<Track> want = reference(c.bytes);
    std::vector<std::string> titles;
    for (const auto& t : want) titles.push_back(t.t);
    // The reference is itself checked against titles written out by hand, so a fault it shared
    // with the readers would still show.
    EXPECT_EQ(titles, c.titles) << c.name;
    EXPECT_EQ(allRows().tracks(), want) << c.name;
    EXPECT_EQ(allTracks(), want) << c.name;
  }
  const std::string last = cases[0].bytes;
  lib.file("database V2", last);
  lib.touch("database V2", 1700000100);
  // This reading has to succeed before the file is replaced by a directory: it is the last good
  // result that allRows must then fall back on.
  ASSERT_EQ(database()->order.size(), 2u);
  std::filesystem::remove(lib.root() / "database V2");
  std::filesystem::create_directory(lib.root() / "database V2");
  EXPECT_EQ(allRows().tracks(), reference(last));
}

}  // namespace
}  // namespace marovek::Library
