#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/VirtualClock.h"
#include "tests/tools/core/history/HistoryTestUtil.h"
#include "tools/core/host/History.h"
#include "tools/core/serato/Deck.h"

namespace marovek::test {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

const std::string HEADER = "Time,Deck,Artist,Title,BPM,Track BPM,Key,File\n";

std::vector<Pairs> all(const History::Rows& rows) {
  std::vector<Pairs> out;
  for (size_t i = 0; i < rows.size(); ++i) out.push_back(rows.row(i));
  return out;
}

Deck deck(std::string artist, std::string title, double bpm, double tagBpm, std::string key,
          std::string file) {
  Deck d;
  d.artist = std::move(artist);
  d.title = std::move(title);
  d.bpm = bpm;
  d.tagBpm = tagBpm;
  d.tagKey = std::move(key);
  d.file = std::move(file);
  return d;
}

// The night starts at 06:00 local time, also on the days the clocks change.
TEST(History, DayOfAnInstant) {
  struct Case {
    const char* tz;
    int y, mo, d, h, mi;
    const char* day;
  };
  const Case cases[] = {
      {"America/New_York", 2024, 3, 10, 5, 59, "2024-03-09"},
      {"America/New_York", 2024, 3, 10, 6, 0, "2024-03-10"},
      {"America/New_York", 2024, 11, 3, 5, 30, "2024-11-02"},
      {"America/New_York", 2024, 11, 3, 6, 0, "2024-11-03"},
      {"UTC", 2024, 3, 10, 2, 30, "2024-03-09"},
      {"UTC", 2024, 3, 1, 0, 0, "2024-02-29"},
      {"UTC", 2025, 1, 1, 5, 59, "2024-12-31"},
      {"Europe/London", 2024, 3, 31, 6, 0, "2024-03-31"},
  };
  for (const Case& c : cases) {
    Zone zone(c.tz);
    EXPECT_EQ(History::day(localMs(c.y, c.mo, c.d, c.h, c.mi)), c.day)
        << c.tz << " " << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":" << c.mi;
  }
}

TEST(History, DayPattern) {
  for (const char* ok : {"2024-01-05", "0000-00-00", "9999-99-99"})
    EXPECT_TRUE(History::isDay(ok)) << ok;
  for (const char* bad : {"2024-1-05", "2024-01-05\n", " 2024-01-05", "2024_01_05", "word", "",
                          "2024-01-0x", "２０２４-01-05", "2024-01-055"})
    EXPECT_FALSE(History::isDay(bad)) << bad;
}

TEST(History, AddWritesTheDayFileByteForByte) {
  TempHistory home;
  Zone zone("Europe/London");
  VirtualClock clock(localMs(2024, 3, 10, 2, 30, 0));
  std::vector<std::string> log;
  auto sink = [&](std::string_view l) { log.emplace_back(l); };

  History::add(0, deck("Daft, Punk", "Say \"Hi\"", 128, 128, "1m", "/m/a.mp3"), sink);
  const std::string first =
      "\xEF\xBB\xBF" + HEADER + "02:30:00,1,\"Daft, Punk\",\"Say \"\"Hi\"\"\",128.0,128,8A,/m/a.mp3\n";
  EXPECT_EQ(slurp(home.dayFile("2024-03-09")), first);
  EXPECT_EQ(log, std::vector<std::string>{"история: Daft, Punk — Say \"Hi\""});

  // No tempo at all: two empty cells, still eight. A fractional tempo keeps one decimal.
  History::add(1, deck("Б", "Т", 0, 0, "", "/m/b.mp3"), sink);
  History::add(3, deck("", "", 127.46, 99.5, " Am ", "/m/c.mp3"), sink);
  EXPECT_EQ(slurp(home.dayFile("2024-03-09")),
            first + "02:30:00,2,Б,Т,,,,/m/b.mp3\n" + "02:30:00,4,,,127.5,99.5,8A,/m/c.mp3\n");

  const History::Rows rows = History::read("2024-03-09");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows.get(0, "Artist"), "Daft, Punk");
  EXPECT_EQ(rows.get(0, "Title"), "Say \"Hi\"");
  EXPECT_EQ(rows.get(1, "BPM"), "");
  EXPECT_EQ(rows.row(1).size(), 8u);
}

// Serato's bytes need not be UTF-8; the file always is, and one stray byte hides nothing.
TEST(History, InvalidBytesBecomeReplacementCharacters) {
  TempHistory home;
  Zone zone("UTC");
  VirtualClock clock(localMs(2024, 3, 9, 20, 0, 0));
  History::add(0, deck("A\xFF", "T\xC3", 0, 0, "", "/m/\xE2\x82.mp3"), nullptr);
  EXPECT_EQ(slurp(home.dayFile("2024-03-09")),
            "\xEF\xBB\xBF" + HEADER + "20:00:00,1,A\xEF\xBF\xBD,T\xEF\xBF\xBD,,,,/m/\xEF\xBF\xBD.mp3\n");
  // Another program's stray byte in an otherwise good file.
  home.write(home.dayFile("2024-03-08"), HEADER + "1,2,\xFF,x,,,,/f\n1,2,b,y,,,,/g\n");
  const History::Rows rows = History::read("2024-03-08");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows.get(0, "Artist"), "\xEF\xBF\xBD");
  EXPECT_EQ(rows.get(1, "File"), "/g");
}

TEST(History, ReadTable) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Pairs> rows;
  };
  const std::vector<Case> cases = {
      {"no byte-order mark", "A,B\n1,2\n", {{{"A", "1"}, {"B", "2"}}}},
      {"byte-order mark", "\xEF\xBB\xBF" "A,B\n1,2\n", {{{"A", "1"}, {"B", "2"}}}},
      {"CRLF", "A,B\r\n1,2\r\n", {{{"A", "1"}, {"B", "2"}}}},
      {"quoted line feed and CR", "A,B\n\"x\ny\r\",\"a\"\"b\"\n", {{{"A", "x\ny\r"}, {"B", "a\"b"}}}},
      {"quote inside a field", "A\nab\"c,d\"e\n", {{{"A", "abc,de"}}}},
      {"repeated header name", "A,B,A\n1,2,3\n", {{{"A", "1"}, {"B", "2"}}}},
      {"short row", "A,B,C\n1\n", {{{"A", "1"}, {"B", ""}, {"C", ""}}}},
      {"long row", "A\n1,2,3\n", {{{"A", "1"}}}},
      {"empty line", "A,B\n\n1,2\n", {{{"A", ""}, {"B", ""}}, {{"A", "1"}, {"B", "2"}}}},
      {"last line without LF", "A,B\n1,2\n3,4", {{{"A", "1"}, {"B", "2"}}}},
      {"open quote to the end", "A\n1\n\"2\n3\n", {{{"A", "1"}}}},
      {"header only", "A,B\n", {}},
      {"header without LF", "A,B", {}},
      {"nothing", "", {}},
      {"byte-order mark only", "\xEF\xBB\xBF", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(all(History::parse(c.text)), c.rows) << c.name;

  TempHistory home;
  EXPECT_TRUE(History::read("2024-03-09").empty());  // no file
  home.write(home.dayFile("2024-03-09"), "A\n1\n");
  EXPECT_EQ(all(History::read("2024-03-09")), (std::vector<Pairs>{{{"A", "1"}}}));
  home.write(home.home + "/Music/x.csv", "A\n1\n");
  EXPECT_TRUE(History::read("../x").empty());  // only day names are read
}

// Whatever the values, a file of cells reads back the same values.
TEST(History, CellRoundTrip) {
  EXPECT_EQ(History::cell(""), "");
  EXPECT_EQ(History::cell("=1+2"), "=1+2");  // kept verbatim: no formula escaping
  EXPECT_EQ(History::cell("a,b"), "\"a,b\"");
  EXPECT_EQ(History::cell("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(History::cell("a\rb"), "\"a\rb\"");

  const std::vector<std::string> alphabet = {"a", "Z", " ", ",", "\"", "\n", "\r", "я", "—",
                                             "=", "\xF0\x9F\x8E\xB5", "\t", "\xEF\xBB\xBF"};
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    const size_t cols = 1 + rng() % 8, nrows = rng() % 6;
    std::vector<std::vector<std::string>> values(nrows + 1);
    std::string text = "\xEF\xBB\xBF";
    for (size_t r = 0; r <= nrows; ++r) {
      for (size_t c = 0; c < cols; ++c) {
        std::string v;
        if (r == 0) {
          v = "c" + std::to_string(c);  // distinct names
        } else {
          for (size_t k = rng() % 7; k > 0; --k) v += alphabet[rng() % alphabet.size()];
        }
        text += (c ? "," : "") + History::cell(v);
        values[r].push_back(v);
      }
      text += "\n";
    }
    const History::Rows rows = History::parse(text);
    ASSERT_EQ(rows.size(), nrows) << text;
    for (size_t r = 0; r < nrows; ++r)
      for (size_t c = 0; c < cols; ++c) ASSERT_EQ(rows.value(r, c), values[r + 1][c]) << text;
  }
}

TEST(History, DaysNewestFirst) {
  TempHistory home;
  EXPECT_TRUE(History::days().empty());  // no folder yet
  for (const char* name : {"2024-03-09.csv", "2024-03-10.csv", "2023-12-31.csv",
                           "2024-03-09 copy.csv", "2024-03-09.txt", "2024-3-09.csv",
                           "2024-03-09.csv.bak", "x2024-03-09.csv", ".new-abcdef"})
    home.write(History::DIR() + name, "");
  EXPECT_EQ(History::days(), (std::vector<std::string>{"2024-03-10", "2024-03-09", "2023-12-31"}));
}

// A file where the folder should be: nothing is written and the error is logged.
TEST(History, AddFailureWhenTheFolderCannotBeMade) {
  TempHistory home;
  home.write(home.home + "/Music", "not a folder");
  std::vector<std::string> log;
  History::add(0, deck("A", "T", 0, 0, "", "/f"), [&](std::string_view l) { log.emplace_back(l); });
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "история: не записал (Not a directory)");
}

// A row cut short (the program or the machine stopped while it was written, or a file copied
// in part) is ended before the next play goes in, also when the cut left a quoted cell open:
// the next play is a row of its own, whole.
TEST(History, ARowCutShortIsEndedBeforeTheNextPlay) {
  struct Case {
    std::string cut;
    Pairs row;  // the cut row as read
  };
  // A row of the eight columns, the cells not given empty.
  auto cells = [](std::vector<std::string> values) {
    Pairs out;
    for (size_t i = 0; i < History::COLS.size(); ++i)
      out.emplace_back(History::COLS[i], i < values.size() ? values[i] : "");
    return out;
  };
  const Pairs next = cells({"20:00:00", "2", "B", "U", "", "", "", "/m/b.mp3"});
  const Case cases[] = {
      {"19:00:00,1,A", cells({"19:00:00", "1", "A"})},
      {"19:00:00,1,\"A, \"\"b", cells({"19:00:00", "1", "A, \"b"})},
      {"19:00:00,1,\"A\nb", cells({"19:00:00", "1", "A\nb"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cut);
    TempHistory home;
    Zone zone("UTC");
    VirtualClock clock(localMs(2024, 3, 9, 20, 0, 0));
    const std::string whole = "\xEF\xBB\xBF" + HEADER + "18:00:00,1,Z,Y,,,,/m/z.mp3\n";
    home.write(home.dayFile("2024-03-09"), whole + c.cut);
    std::vector<std::string> log;
    History::add(1, deck("B", "U", 0, 0, "", "/m/b.mp3"),
                 [&](std::string_view l) { log.emplace_back(l); });
    EXPECT_EQ(log, std::vector<std::string>{"история: B — U"});
    const std::string now = slurp(home.dayFile("2024-03-09"));
    EXPECT_TRUE(now.starts_with(whole + c.cut)) << now;
    const auto rows = all(History::read("2024-03-09"));
    ASSERT_EQ(rows.size(), 3u) << now;
    EXPECT_EQ(rows[1], c.row);
    EXPECT_EQ(rows[2], next);
  }
}

// A full disk (the file size limit, its signal ignored) leaves no partial header and no
// partial row: the next good write starts clean.
TEST(History, AddFailureLeavesNoPartialLine) {
  TempHistory home;
  Zone zone("UTC");
  VirtualClock clock(localMs(2024, 3, 9, 20, 0, 0));
  const std::string file = home.dayFile("2024-03-09");
  std::vector<std::string> log;
  auto sink = [&](std::string_view l) { log.emplace_back(l); };
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldSignal = ::signal(SIGXFSZ, SIG_IGN);
  auto limit = [&](rlim_t bytes) {
    struct rlimit l = old;
    l.rlim_cur = bytes;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &l), 0);
  };

  limit(20);  // less than the header
  History::add(0, deck("A", "T", 0, 0, "", "/f"), sink);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(log, std::vector<std::string>{"история: не записал (File too large)"});
  for (const auto& e : std::filesystem::directory_iterator(History::DIR()))
    ADD_FAILURE() << "left behind: " << e.path();

  History::add(0, deck("A", "T", 0, 0, "", "/f"), sink);
  const std::string good = slurp(file);
  limit(good.size() + 10);  // room for part of a row
  History::add(1, deck("Long artist", "Long title", 0, 0, "", "/a/long/path.mp3"), sink);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  EXPECT_EQ(slurp(file), good);
  EXPECT_EQ(log.back(), "история: не записал (File too large)");

  // The play that could not be written goes in first, once there is room again.
  History::add(2, deck("B", "U", 0, 0, "", "/g"), sink);
  EXPECT_EQ(slurp(file), good + "20:00:00,2,Long artist,Long title,,,,/a/long/path.mp3\n" +
                             "20:00:00,3,B,U,,,,/g\n");
  ::signal(SIGXFSZ, oldSignal);
}

// At quit the plays still waiting are written where the disk lets them; those it does not are
// said lost, each by name, and none waits for a next start that would not come.
TEST(History, AtQuitTheWaitingPlaysAreWrittenOrSaidLost) {
  TempHistory home;
  Zone zone("UTC");
  VirtualClock clock(localMs(2024, 3, 9, 20, 0, 0));
  const std::string file = home.dayFile("2024-03-09");
  const std::string music = home.home + "/Music";
  std::vector<std::string> log;
  auto sink = [&](std::string_view l) { log.emplace_back(l); };
  home.write(music, "not a folder");
  History::add(0, deck("A", "T", 0, 0, "", "/f"), sink);
  std::filesystem::remove(music);
  EXPECT_EQ(History::quit(sink), 0u);
  const std::string written = slurp(file);
  EXPECT_TRUE(written.ends_with(HEADER + "20:00:00,1,A,T,,,,/f\n")) << written;

  log.clear();
  std::filesystem::rename(music, music + ".away");
  home.write(music, "not a folder");
  History::add(1, deck("B", "U", 0, 0, "", "/g"), sink);
  EXPECT_EQ(History::quit(sink), 1u);
  EXPECT_EQ(log.back(), "история: не записал при выходе (Not a directory) — B — U");
  std::filesystem::remove(music);
  std::filesystem::rename(music + ".away", music);
  EXPECT_EQ(History::quit(sink), 0u);  // nothing waits any more
  EXPECT_EQ(slurp(file), written);
}

}  // namespace
}  // namespace marovek::test
