/*
 * Writes a night's CSV into a temporary history folder, exports it as a Serato crate and compares
 * the reply, the log lines and the crate's bytes. The fixture's night() makes the input, crate()
 * runs the export and written() reads the result back, all under the root that TempHistory sets
 * up. Expected bytes are built from the same small record helpers, so a crate is a header followed
 * by track records. Tables cover where a copied header ends and how a day is labelled, and one
 * test reads the export back through the library's own readers.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/VirtualClock.h"
#include "tests/tools/core/history/HistoryTestUtil.h"
#include "tests/tools/core/library/LibraryTestUtil.h"
#include "tools/core/host/History.h"
#include "tools/core/library/CrateReader.h"
#include "tools/core/library/Crates.h"

namespace marovek::test {
namespace {

using Library::test::rec;
using Library::test::u16;

const std::string CRATES = "/Music/_Serato_/Subcrates/";
const std::string DEFAULT_HEADER = rec("vrsn", u16("1.0/Serato ScratchLive Crate"));

// A track is a ptrk record with the UTF-16 path, wrapped in an otrk record.
std::string track(const std::string& path) { return rec("otrk", rec("ptrk", u16(path))); }

class HistoryCrate : public ::testing::Test {
 protected:
  // The seven commas leave BPM, Track BPM and Key empty, so the path lands in the File column;
  // History::cell makes it fit for a CSV cell.
  void night(const std::vector<std::string>& files) {
    std::string text = "\xEF\xBB\xBFTime,Deck,Artist,Title,BPM,Track BPM,Key,File\n";
    for (const auto& f : files) text += "22:00:00,1,A,T,,,," + History::cell(f) + "\n";
    home.write(home.dayFile("2024-03-09"), text);
  }
  JS crate(bool restart = false) {
    return History::crate("2024-03-09", restart, [&](std::string_view l) { log.emplace_back(l); });
  }
  // In the file name %% parts the parent crate from the day's own crate.
  std::string written() const { return slurp(home.home + CRATES + "MAROVEK History%%Sat 9 Mar 2024.crate"); }

  TempHistory home;
  std::vector<std::string> log;
};

TEST_F(HistoryCrate, DefaultHeaderTracksOnceAndLeadingSlash) {
  // Seven rows give four tracks: repeats and the empty path drop out and the first appearance sets
  // the order. One leading slash is taken off, so //x becomes /x and stays apart from x.
  night({"/m/a.mp3", "/m/a.mp3", "", "//x", "x", "/m/a.mp3", "/м/б.mp3"});
  EXPECT_EQ(crate().text(), R"({"ok":true,"crate":"Sat 9 Mar 2024","tracks":4,"restart":false})");
  // The header text has 28 characters, 56 bytes in UTF-16, hence the length 0x38. The explicit 8
  // is needed because the literal holds zero bytes.
  EXPECT_EQ(DEFAULT_HEADER.substr(0, 8), std::string("vrsn\0\0\0\x38", 8));
  EXPECT_EQ(written(), DEFAULT_HEADER + track("m/a.mp3") + track("/x") + track("x") + track("м/б.mp3"));
  // otrk is 2n + 8, ptrk 2n.
  EXPECT_EQ(track("x"), std::string("otrk\0\0\0\x0Aptrk\0\0\0\x02\0x", 18));
  EXPECT_EQ(log, std::vector<std::string>{"история: крейт «MAROVEK History / Sat 9 Mar 2024» — 4 треков"});

  // The flag goes back as given; nothing else depends on it.
  const std::string first = written();
  EXPECT_EQ(crate(true).text(), R"({"ok":true,"crate":"Sat 9 Mar 2024","tracks":4,"restart":true})");
  EXPECT_EQ(written(), first);
}

TEST_F(HistoryCrate, EmptyDayWritesNothing) {
  EXPECT_EQ(crate().text(), R"({"error":"empty"})");  // no file
  night({"", ""});
  EXPECT_EQ(crate().text(), R"({"error":"empty"})");
  home.write(home.dayFile("2024-03-09"), "Time,Deck\n1,2\n");  // no File column
  EXPECT_EQ(crate().text(), R"({"error":"empty"})");
  EXPECT_TRUE(log.empty());
  EXPECT_FALSE(std::filesystem::exists(home.home + CRATES));
}

TEST_F(HistoryCrate, HeaderCopiedFromTheFirstOtherCrate) {
  // Begins with the same vrsn record as the default but adds sorting and column records, so a
  // copied header can be told from the default one.
  const std::string mine = rec("vrsn", u16("1.0/Serato ScratchLive Crate")) +
                           rec("osrt", rec("tvcn", u16("bpm")) + rec("brev", std::string(1, '\0'))) +
                           rec("ovct", rec("tvcn", u16("song")));
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> crates;
    std::string header;
  };
  // The first crate by name, leaving out the program's own, decides alone: if it yields no header
  // the default is used, and a good B.crate after it is not tried.
  const std::vector<Case> cases = {
      {"none", {}, DEFAULT_HEADER},
      {"records before the first track", {{"A.crate", mine + track("q")}}, mine},
      {"first name in order", {{"B.crate", rec("vrsn", "B") + track("q")}, {"A.crate", mine + track("q")}}, mine},
      {"no tracks at all", {{"A.crate", mine}}, mine},
      {"only own crates", {{"MAROVEK History%%Fri 8 Mar 2024.crate", mine + track("q")}}, DEFAULT_HEADER},
      {"starts with a track", {{"A.crate", track("q") + mine}, {"B.crate", mine}}, DEFAULT_HEADER},
      {"under 8 bytes", {{"A.crate", "vrsn\0"}, {"B.crate", mine}}, DEFAULT_HEADER},
      {"length past the end", {{"A.crate", rec("vrsn", "x") + "osrt\xFF\xFF\xFF\xF8" + "zz"}}, DEFAULT_HEADER},
      {"not a crate name", {{"A.crate.bak", mine}}, DEFAULT_HEADER},
  };
  for (const Case& c : cases) {
    // Clears the crates of the case before, which would otherwise still be candidates for the
    // header.
    std::filesystem::remove_all(home.home + "/Music/_Serato_");
    for (const auto& [name, bytes] : c.crates) home.write(home.home + CRATES + name, bytes);
    night({"/m/a.mp3"});
    EXPECT_EQ(crate().text(), R"({"ok":true,"crate":"Sat 9 Mar 2024","tracks":1,"restart":false})") << c.name;
    EXPECT_EQ(written(), c.header + track("m/a.mp3")) << c.name;
  }
}

TEST(HistoryHeaderEnd, Table) {
  struct Case {
    const char* name;
    std::string bytes;
    // The offset where the header stops, at the first otrk or after the last whole record; nullopt
    // means that nothing can be copied. For vrsn with two bytes it is 8 + 2 = 10, and a tail too
    // short for a record head does not change that.
    std::optional<size_t> end;
  };
  const std::vector<Case> cases = {
      {"empty", "", std::nullopt},
      {"track first", rec("otrk", "x"), std::nullopt},
      {"header then track", rec("vrsn", "ab") + rec("otrk", ""), 10},
      {"header only", rec("vrsn", "ab"), 10},
      {"trailing bytes under 8", rec("vrsn", "ab") + "otr", 10},
      // 8 + 0xFFFFFFF8 is 2^32: a 32-bit offset would wrap to 0 and scan for ever.
      {"length wraps 32 bits", std::string("vrsn\xFF\xFF\xFF\xF8", 8) + "otrk" + std::string(4, '\0'),
       std::nullopt},
      {"length past the end", rec("vrsn", "ab") + std::string("osrt\0\0\0\x10", 8), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(History::headerEnd(c.bytes), c.end) << c.name;
}

TEST(HistoryLabel, Table) {
  // Must stand before the clock, since localMs works in the zone in force.
  Zone zone("UTC");
  VirtualClock clock(localMs(2025, 6, 2, 12, 0));
  for (auto [day, label] : std::vector<std::pair<const char*, const char*>>{
           {"2024-03-09", "Sat 9 Mar 2024"}, {"2024-12-13", "Fri 13 Dec 2024"},
           {"2024-09-01", "Sun 1 Sept 2024"}, {"2024-02-29", "Thu 29 Feb 2024"},
           {"0999-01-01", "Tue 1 Jan 0999"},
           {"2023-02-29", "Mon 2 Jun 2025"},  // no such date: today's label
           {"2024-13-01", "Mon 2 Jun 2025"}})
    EXPECT_EQ(History::label(day), label) << day;
}

// The library's own readers see the exported crate: its tracks and its place in the panel.
TEST_F(HistoryCrate, ReadBackByTheLibrary) {
  Library::test::TempLibrary lib;  // its own root with empty preferences
  // TempLibrary has just moved the root to its own folder, so it is pointed back to where the
  // export writes.
  Library::ROOT() = home.home + "/Music/_Serato_/";
  night({"/m/a.mp3", "/m/б.mp3", "/m/a.mp3"});
  ASSERT_EQ(*crate()["tracks"]->number(), 2);
  const Library::CrateTracks got = Library::crate("MAROVEK History%%Sat 9 Mar 2024");
  std::vector<std::string> paths;
  for (const auto& t : got.tracks) paths.push_back(t.path);
  // Sorted because the order of the library's answer is not under test. The paths have their
  // leading slash again, which the crate file leaves out.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/m/a.mp3", "/m/б.mp3"}));

  const auto panel = Library::crates();
  auto find = [&](const std::string& id) {
    return std::find_if(panel.begin(), panel.end(), [&](const auto& e) { return e.id == id; });
  };
  ASSERT_NE(find("MAROVEK History"), panel.end());
  auto day = find("MAROVEK History%%Sat 9 Mar 2024");
  ASSERT_NE(day, panel.end());
  EXPECT_EQ(day->name, "Sat 9 Mar 2024");
  EXPECT_EQ(day->depth, 1);
  EXPECT_EQ(log.back(), "история: крейт «MAROVEK History / Sat 9 Mar 2024» — 2 треков");
}

TEST_F(HistoryCrate, WriteFailureIsReported) {
  night({"/m/a.mp3"});
  // A plain file where the folder belongs makes the write fail.
  home.write(home.home + "/Music/_Serato_/Subcrates", "not a folder");
  EXPECT_EQ(crate().text(), R"({"error":"write"})");
  ASSERT_EQ(log.size(), 1u);
  // Only the start and the closing bracket are checked, leaving the reason between them open.
  EXPECT_EQ(log[0].rfind("история: крейт не записан (", 0), 0u) << log[0];
  EXPECT_EQ(log[0].back(), ')');
}

}  // namespace
}  // namespace marovek::test

namespace marovek::test {
namespace {

// A day whose file is there but cannot be read is no empty day: the crate and the reading say
// so.
TEST_F(HistoryCrate, AnUnreadableDayIsSaidAndNotTakenForEmpty) {
  // A directory under the day's file name exists but cannot be read as a file, which gives the
  // error without touching permissions.
  std::filesystem::create_directories(home.dayFile("2024-03-09"));
  const std::string why = "the history of 2024-03-09 could not be read (Is a directory)";
  EXPECT_EQ(crate().text(), JS(JS::Object{{"ok", false}, {"error", why}}).text());
  EXPECT_EQ(log,
            std::vector<std::string>{"история: крейт не записан — день 2024-03-09 не прочитан"});
  EXPECT_FALSE(std::filesystem::exists(home.home + CRATES));
  std::string error;
  EXPECT_FALSE(History::readBytes("2024-03-09", &error));
  EXPECT_EQ(error, why);
  // A missing day stays an empty one.
  error.clear();
  // The result is false in both cases, so the error text alone tells a missing day from an
  // unreadable one.
  EXPECT_FALSE(History::readBytes("2024-03-10", &error));
  EXPECT_EQ(error, "");
}

}  // namespace
}  // namespace marovek::test
