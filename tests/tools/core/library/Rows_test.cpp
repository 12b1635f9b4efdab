// The compact store of an open list's rows: what goes in comes out, and it costs little more
// than its texts.
#include "tools/core/library/Rows.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace marovek::Library {
namespace {

struct Row {
  int n;
  std::string path, t, a, b, k, c;
  bool p;
  std::optional<int64_t> asset;
};

void expectRow(const Rows& rows, size_t i, const Row& r) {
  const RowView v = rows[i];
  EXPECT_EQ(v.n, r.n) << i;
  EXPECT_EQ(v.path(), r.path) << i;
  EXPECT_TRUE(v.pathIs(r.path)) << i;
  EXPECT_EQ(v.t, r.t) << i;
  EXPECT_EQ(v.a, r.a) << i;
  EXPECT_EQ(v.b, r.b) << i;
  EXPECT_EQ(v.k, r.k) << i;
  EXPECT_EQ(v.c, r.c) << i;
  EXPECT_EQ(v.p, r.p) << i;
  EXPECT_EQ(rows.asset(i), r.asset) << i;
  EXPECT_EQ(rows.n(i), r.n) << i;
}

TEST(Rows, GivesBackEveryRowAsAdded) {
  const std::string longText(70000, 'x');  // past what a row's small ends can say
  const std::vector<Row> cases = {
      {1, "/m/a.mp3", "Intro", "Nova", "124.00", "8A", "warm-up", true, 42},
      {0, "", "", "", "", "", "", false, std::nullopt},  // every text empty, no asset
      {-3, "/m/b.mp3", "", "Solo", "", "", "only a comment", false, int64_t{0}},
      {7, "/" + longText, "Long path", "A", "1", "2", "3", false, INT64_MIN},
      {8, "/m/c.mp3", longText, longText, "", "", longText, true, INT64_MAX},
      {2147483647, "/m/d e.mp3", "Ночной\tГород", "Ünïcode", "", "11B", "", false, std::nullopt},
      {9, "/m/after-wide.mp3", "Back to small", "B", "", "", "", true, 5},
      {10, "no folder.mp3", "", "", "", "", "", false, std::nullopt},
      {11, "/", "", "", "", "", "", false, std::nullopt},
      {12, "/m/", "", "", "", "", "", false, std::nullopt},
      {13, "/m/a.mp3", "Intro again", "", "", "", "", false, std::nullopt},
  };
  Rows rows;
  for (const Row& r : cases) rows.add(r.n, r.path, r.t, r.a, r.b, r.k, r.c, r.p, r.asset);
  ASSERT_EQ(rows.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) expectRow(rows, i, cases[i]);
  size_t seen = 0;
  for (const RowView& v : rows) EXPECT_EQ(v.n, cases[seen++].n);
  EXPECT_EQ(seen, cases.size());
}

TEST(Rows, FromTracksKeepsOrderAndHasNoAssets) {
  std::vector<Track> tracks(3);
  for (int i = 0; i < 3; ++i) {
    tracks[size_t(i)].n = 10 - i;
    tracks[size_t(i)].path = "/p/" + std::to_string(i);
    tracks[size_t(i)].t = "T" + std::to_string(i);
    tracks[size_t(i)].p = i == 1;
  }
  const Rows rows = Rows::of(tracks);
  ASSERT_EQ(rows.size(), 3u);
  for (size_t i = 0; i < 3; ++i)
    expectRow(rows, i,
              {int(10 - i), tracks[i].path, tracks[i].t, "", "", "", "", i == 1, std::nullopt});
}

// A list of 100,000 rows filled as the database read does costs its texts and a few dozen bytes
// a row, where a row of strings cost several hundred.
TEST(Rows, CostsItsTextsAndASmallRecord) {
  Rows rows;
  const size_t count = 100000;
  size_t text = 0;
  auto row = [](size_t i) {
    return Row{int(i + 1),
               "/Music/Artist " + std::to_string(i % 300) + "/Track " + std::to_string(i) + ".mp3",
               "Title number " + std::to_string(i),
               "Artist " + std::to_string(i % 300),
               "124.00",
               "8A",
               "",
               i % 3 == 0,
               int64_t(i)};
  };
  for (size_t i = 0; i < count; ++i) {
    const Row r = row(i);
    text += r.path.size() + r.t.size() + r.a.size() + r.b.size() + r.k.size() + r.c.size();
  }
  rows.reserve(count, 0);
  for (size_t i = 0; i < count; ++i) {
    const Row r = row(i);
    rows.add(r.n, r.path, r.t, r.a, r.b, r.k, r.c, r.p, r.asset);
  }
  rows.fit();
  EXPECT_LE(rows.heapBytes(), text + 32 * count + 4096);
  expectRow(rows, 0, row(0));
  expectRow(rows, count - 1, row(count - 1));
}

// The rows of one folder hold its text once: 100,000 rows in 300 folders cost their texts less
// the folders' repeats, and a row's path compares whole against another text. A copy, and the
// rows added to it or after fit(), still find the folders held.
TEST(Rows, TheRowsOfAFolderHoldItOnce) {
  const size_t count = 100000, folders = 300;
  auto path = [](size_t i) {
    return "/Users/dj/Music/Some Artist " + std::to_string(i % folders) + "/Some Album/Track " +
           std::to_string(i) + ".mp3";
  };
  Rows rows;
  size_t text = 0, repeats = 0;
  for (size_t i = 0; i < count; ++i) {
    const std::string p = path(i);
    const std::string t = "Title " + std::to_string(i);
    text += p.size() + t.size();
    if (i >= folders) repeats += p.rfind('/') + 1;
    rows.add(int(i + 1), p, t, "", "", "", "", false);
  }
  rows.fit();
  EXPECT_LE(rows.heapBytes(), text - repeats + 32 * count + 65536);
  for (size_t i = 0; i < count; i += 991) {
    EXPECT_EQ(rows[i].path(), path(i));
    EXPECT_TRUE(rows[i].pathIs(path(i)));
    EXPECT_FALSE(rows[i].pathIs(path(i + 1)));
    EXPECT_FALSE(rows[i].pathIs(path(i) + "x"));
  }
  Rows copy = rows;
  copy.add(-1, path(7), "", "", "", "", "", false);
  copy.add(-2, "/New folder/x.mp3", "", "", "", "", "", false);
  rows.add(-3, path(8), "", "", "", "", "", false);
  EXPECT_EQ(copy[count].path(), path(7));
  EXPECT_EQ(copy[count + 1].path(), "/New folder/x.mp3");
  EXPECT_EQ(rows[count].path(), path(8));
  EXPECT_EQ(copy[count - 1].path(), path(count - 1));
}

// A copy made while rows are still being added, its folder index full: made anew or put in
// place of rows with folders of their own, the copy finds the folders it holds in texts of its
// own (a row of a known folder shares its text), takes new ones, and neither list sees the
// other's later rows, also once the original is gone.
TEST(Rows, ACopyMadeWhileFillingFindsItsOwnFolders) {
  const size_t folders = 40, count = 400;  // row i in folder i % folders, the last folder 39
  auto path = [](size_t folder, size_t i) {
    return "/Music/Folder " + std::to_string(folder) + "/Track " + std::to_string(i) + ".mp3";
  };
  for (const bool assigned : {false, true}) {
    SCOPED_TRACE(assigned ? "assigned over rows of other folders" : "copy-constructed");
    auto original = std::make_unique<Rows>();
    for (size_t i = 0; i < count; ++i)
      original->add(int(i), path(i % folders, i), "Title " + std::to_string(i), "", "", "", "",
                    false);
    std::optional<Rows> copy;
    if (assigned) {
      copy.emplace();
      for (size_t i = 0; i < 30; ++i)
        copy->add(-1, path(1000 + i, i), "Other " + std::to_string(i), "", "", "", "", false);
      *copy = *original;
    } else {
      copy.emplace(*original);
    }
    // The original goes on, then holds another list (in memory its texts had) and goes away;
    // the copy goes on alone.
    original->add(-2, path(3, 9999), "Only in the original", "", "", "", "", false);
    ASSERT_EQ(original->size(), count + 1);
    *original = Rows();
    for (size_t i = 0; i < count; ++i)
      original->add(int(i), "/Other/Place " + std::to_string(i % folders) + "/x.mp3", "", "", "",
                    "", "", false);
    original.reset();

    const std::vector<std::pair<std::string, std::string>> added = {
        {path(3, 5000), "In folder 3"},                 // a folder of the copy, not the last one
        {"/Elsewhere/new.mp3", "In a new folder"},      // a folder the copy has not seen
        {path(1005, 5001), "In a folder it replaced"},  // one of the rows it was assigned over
        {path(17, 5002), "In folder 17"},
        {"/Elsewhere/second.mp3", "In the new folder again"},
    };
    for (const auto& [p, t] : added) copy->add(-3, p, t, "", "", "", "", false);
    ASSERT_EQ(copy->size(), count + added.size());
    for (size_t i = 0; i < count; ++i) {
      EXPECT_EQ((*copy)[i].path(), path(i % folders, i)) << i;
      EXPECT_EQ((*copy)[i].t, "Title " + std::to_string(i)) << i;
    }
    for (size_t k = 0; k < added.size(); ++k) {
      EXPECT_EQ((*copy)[count + k].path(), added[k].first) << k;
      EXPECT_EQ((*copy)[count + k].t, added[k].second) << k;
    }
    // Rows of one folder share its text.
    EXPECT_EQ((*copy)[count].dir.data(), (*copy)[3].dir.data());
    EXPECT_EQ((*copy)[count + 3].dir.data(), (*copy)[17].dir.data());
    EXPECT_EQ((*copy)[count + 4].dir.data(), (*copy)[count + 1].dir.data());
  }
}

// A list read whole from a file of unknown length grows its texts a block at a time, and is put
// in order (and rid of rows) without moving them: every row reads back as added, wherever its
// texts landed.
TEST(Rows, GrowsWithoutReserveAndKeepsRowsInAnyOrder) {
  auto row = [](size_t i) {
    const std::string tail(i % 7 == 0 ? 90 : 10, char('a' + i % 26));
    return Row{int(i + 1),
               "/m/" + std::to_string(i) + ".mp3",
               "Title " + tail,
               "Artist",
               "120",
               "8A",
               i % 2 ? "c" : "",
               i % 3 == 0,
               i % 5 ? std::optional<int64_t>(i) : std::nullopt};
  };
  const size_t count = 40000;  // several megabytes of text
  Rows rows;
  std::vector<Row> want;
  for (size_t i = 0; i < count; ++i) {
    want.push_back(row(i));
    if (i == count / 2) want.back().c = std::string(3 << 20, 'w');  // more than a block alone
    const Row& r = want.back();
    rows.add(r.n, r.path, r.t, r.a, r.b, r.k, r.c, r.p, r.asset);
  }
  rows.fit();
  for (size_t i = 0; i < count; i += 997) expectRow(rows, i, want[i]);
  expectRow(rows, count / 2, want[count / 2]);
  expectRow(rows, count - 1, want[count - 1]);
  // Every third row, backwards.
  std::vector<uint32_t> keep;
  for (size_t i = count; i-- > 0;)
    if (i % 3 == 0) keep.push_back(uint32_t(i));
  rows.keep(keep);
  ASSERT_EQ(rows.size(), keep.size());
  for (size_t i = 0; i < keep.size(); ++i) expectRow(rows, i, want[keep[i]]);
  rows.setN(0, 7);
  EXPECT_EQ(rows[0].n, 7);
}

}  // namespace
}  // namespace marovek::Library
