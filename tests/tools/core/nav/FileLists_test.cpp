// The lists of Serato's files (no database open) are read off the main queue and taken on it in
// the order asked; a read that a newer list or the library's closing overtook is not taken.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/tools/core/library/LibraryTestUtil.h"
#include "tests/tools/core/nav/HeldFile.h"
#include "tests/tools/core/nav/NavTestUtil.h"
#include "tools/core/library/Files.h"
#include "tools/core/library/Prefs.h"
#include "tools/core/library/RowMatch.h"
#include "tools/core/nav/LibAside.h"

namespace marovek::test {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
namespace LT = Library::test;

std::string crateOf(const Strings& paths) {
  std::string out = LT::rec("vrsn", LT::u16("1.0/Serato ScratchLive Crate"));
  for (const auto& p : paths) out += LT::rec("otrk", LT::textRec("ptrk", p));
  return out;
}

std::string databaseOf(const Strings& paths) {
  std::string out = LT::rec("vrsn", LT::u16("2.0/Serato Scratch LIVE Database"));
  for (const auto& p : paths)
    out += LT::rec("otrk", LT::textRec("pfil", p) + LT::textRec("tbpm", "120"));
  return out;
}

class FileLists : public ::testing::Test, public NavFixture {
 protected:
  void SetUp() override {
    Library::prefOverride() = std::map<std::string, std::string, std::less<>>{};
    Library::ROOT() = home.dir + "/Music/_Serato_/";
    std::filesystem::create_directories(Library::ROOT() + "Subcrates");
    make();
    lib->syncInline = false;  // read aside, as in use
  }
  void TearDown() override { Library::prefOverride().reset(); }
  std::string file(const std::string& rel) const { return Library::ROOT() + rel; }
  PanelItem row(const std::string& id) {
    lib->list.reset();  // the crate files as they are now
    for (const auto& r : lib->panel())
      if (r.id == id) return r;
    ADD_FAILURE() << "no row " << id;
    return {};
  }
  // Until the reads asked for so far are done and what they found is taken (bounded).
  void drain() {
    std::atomic<bool> done{false};
    lib->reads()->q->async([&] { done = true; });
    for (int i = 0; i < 5000 && !done; ++i) std::this_thread::sleep_for(1ms);
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(1ms);
      clock.advance(0ms);
    }
  }
  Strings titles() const {
    Strings out;
    if (lib->crate)
      for (const auto& t : lib->crate->tracks) out.emplace_back(t.t);
    return out;
  }
  Strings sentLists() {
    Strings out;
    for (const auto& m : msgs)
      if (jsStr(m["k"]) == "crate") out.push_back(jsStr(m["name"]));
    return out;
  }
};

// The list is read, and the watcher's track reading matched in it, while the main queue goes
// on; a reading that came meanwhile is matched once the list is in.
TEST_F(FileLists, AreReadOffTheMainQueue) {
  const struct {
    const char* name;
    std::string rel, bytes, id, listName;
    const char* readMeanwhile;  // the watcher's track reading while the list is read
    int cur;
  } cases[] = {
      {"a crate", "Subcrates/Big.crate", crateOf({"m/Night Drive.mp3", "m/Morning Walk.mp3"}),
       "Big", "Big", nullptr, 2},
      {"All", "database V2", databaseOf({"m/Night Drive.mp3", "m/Morning Walk.mp3"}), "@0", "All",
       "Night Drive", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lib->setOpen("usb", true);
    lib->datagram(R"({"t":"Morning Walk"})");
    HeldFile held(file(c.rel), c.bytes);
    lib->selectCrate(row(c.id));
    msgs.clear();
    clock.advance(300ms);  // the load is due: its read waits for the file
    EXPECT_FALSE(held.written()) << "the main queue waited for the read";
    ASSERT_TRUE(lib->crate);
    EXPECT_TRUE(lib->crate->light);
    // The main queue goes on meanwhile: the watcher's reports are taken.
    lib->datagram(R"({"f":"t"})");
    EXPECT_EQ(lib->focus, "t");
    lib->focus.clear();
    if (c.readMeanwhile) lib->datagram(std::string(R"({"t":")") + c.readMeanwhile + R"("})");
    held.release();
    drain();
    EXPECT_FALSE(lib->crate->light);
    EXPECT_EQ(titles(), (Strings{"Night Drive", "Morning Walk"}));
    EXPECT_EQ(lib->cur, c.cur);
    EXPECT_EQ(sentLists(), Strings{c.listName});
    lib->setOpen("usb", false);
    std::filesystem::remove(file(c.rel));
  }
}

// The watcher's track readings are matched in an open list of 100,000 tracks on the main queue
// by the list's index, made as the list was read: a reading compares a few titles, not every
// row, and finds the row that comparing every row finds, in the list open when it comes.
TEST_F(FileLists, ReadingsOfABigListAreMatchedByItsIndex) {
  const char* words[] = {"Midnight", "Solar", "Velvet", "Golden", "Running", "Neon", "Echo",
                         "Crystal", "Ночной", "Звезда", "Ритм", "Tanzen"};
  constexpr int TRACKS = 100000;
  // Track a is row a + 1, titled by its file's name.
  Strings titles, paths;
  for (int a = 0; a < TRACKS; ++a) {
    titles.push_back(std::string(words[a % 12]) + " " + words[a / 12 % 12] + " " +
                     words[a / 144 % 12] + " " + std::to_string(a) + " Mix");
    paths.push_back("m/" + std::to_string(a) + "/" + titles.back() + ".mp3");
  }
  titles[777] = titles[91000] = "Twice Told Tale";
  paths[777] = "m/777/Twice Told Tale.mp3";
  paths[91000] = "m/91000/Twice Told Tale.mp3";
  LT::writeBytes(file("database V2"), databaseOf(paths));
  LT::writeBytes(file("Subcrates/Small.crate"), crateOf({paths[91000], paths[4321]}));
  lib->selectCrate(row("@0"));
  clock.advance(300ms);
  // Read and indexed aside: a while in a checked build.
  for (int i = 0; i < 600 && lib->crate && lib->crate->light; ++i) drain();
  ASSERT_TRUE(lib->crate);
  ASSERT_EQ(lib->crate->tracks.size(), size_t(TRACKS));
  const struct {
    const char* name;
    std::string reading;
    std::optional<int> cur;  // absent: the row that comparing every row finds
  } readings[] = {
      {"a title", titles[54321], 54322},
      {"in a row's text", titles[4242] + " Artist 128.00 8A", 4243},
      {"a title twice", "Twice Told Tale", 778},  // the earlier row
      {"none", "Nothing Like It", 778},           // the cursor stays
      {"cut short", titles[77777].substr(0, 25), std::nullopt},
  };
  for (const auto& r : readings) {
    SCOPED_TRACE(r.name);
    const size_t before = Library::titlesCompared;
    lib->datagram(JS(JS::Object{{"t", r.reading}}).text());
    EXPECT_LT(Library::titlesCompared - before, size_t(1000));
    std::optional<int> want = r.cur;
    if (!want) {
      Library::Rows plain = lib->crate->tracks;
      plain.setTitleIndex(nullptr);
      want = Library::matchTrack(plain, true, r.reading);
      ASSERT_TRUE(want);
    }
    EXPECT_EQ(lib->cur, want);
  }
  // Another list replaces it while a reading comes: matched in that list, where the track is
  // the first.
  lib->selectCrate(row("Small"));
  clock.advance(300ms);
  lib->datagram(R"({"t":"Twice Told"})");
  for (int i = 0; i < 600 && lib->crate && lib->crate->light; ++i) drain();
  ASSERT_EQ(lib->crate->id, "Small");
  EXPECT_EQ(lib->cur, 1);
  const size_t before = Library::titlesCompared;
  lib->datagram(JS(JS::Object{{"t", titles[4321]}}).text());
  EXPECT_LT(Library::titlesCompared - before, size_t(10));
  EXPECT_EQ(lib->cur, 2);
}

TEST_F(FileLists, AReadOvertakenIsNotTaken) {
  LT::writeBytes(file("Subcrates/Small.crate"), crateOf({"m/small.mp3"}));
  for (bool closing : {false, true}) {
    SCOPED_TRACE(closing ? "the library closed" : "another crate shown");
    lib->setOpen("usb", true);
    HeldFile held(file("Subcrates/Big.crate"), crateOf({"m/one.mp3", "m/two.mp3"}));
    lib->selectCrate(row("Big"));
    clock.advance(300ms);
    msgs.clear();
    if (closing) {
      lib->setOpen("usb", false);
    } else {
      // Shown meanwhile; read after the held one, on the same queue.
      lib->selectCrate(row("Small"));
      clock.advance(300ms);
    }
    held.release();
    drain();
    if (closing) {
      ASSERT_TRUE(lib->crate);
      EXPECT_EQ(lib->crate->id, "Big");
      EXPECT_TRUE(lib->crate->light);
      EXPECT_TRUE(sentLists().empty());
    } else {
      ASSERT_TRUE(lib->crate);
      EXPECT_EQ(lib->crate->id, "Small");
      EXPECT_EQ(titles(), Strings{"small"});
      EXPECT_EQ(sentLists(), Strings{"Small"});
    }
    lib->setOpen("usb", false);
    lib->dropList();
    std::filesystem::remove(file("Subcrates/Big.crate"));
  }
}

// A read that the library's closing overtook (the last phone closed it or lost its connection)
// is read again when the list is next needed: the phone is never sent the crate empty, and a
// list shown meanwhile still overtakes the read made again.
TEST_F(FileLists, AReadOvertakenByAClosingIsReadAgainWhenNeeded) {
  LT::writeBytes(file("Subcrates/Small.crate"), crateOf({"m/small.mp3"}));
  const std::string big = crateOf({"m/one.mp3", "m/two.mp3"});
  // How the list is needed again: the library opened again, the crate reported again, or the
  // library opened again and another crate shown at once.
  enum class Need { Open, Report, OpenAndShowSmall };
  const struct {
    const char* name;
    bool lost;        // the phone's connection ends, rather than its library closing
    bool endedFirst;  // the overtaken read ends before the list is needed again
    Need need;
    Strings titles;  // of the list open at the end
  } cases[] = {
      {"opened again once the read ended", false, true, Need::Open, {"one", "two"}},
      {"opened again while it is read", false, false, Need::Open, {"one", "two"}},
      {"the phone back", true, true, Need::Open, {"one", "two"}},
      {"the crate reported again", false, true, Need::Report, {"one", "two"}},
      {"another crate shown meanwhile", false, false, Need::OpenAndShowSmall, {"small"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lib->setOpen("usb", true);
    {
      HeldFile held(file("Subcrates/Big.crate"), big);
      lib->selectCrate(row("Big"));
      clock.advance(300ms);  // the read begins and waits for the file
      if (c.lost)
        lib->phoneGone("usb");
      else
        lib->setOpen("usb", false);
      msgs.clear();
      // Reads from now on find the file itself; the held one gets the same bytes.
      LT::writeBytes(file("Subcrates/Big.tmp"), big);
      std::filesystem::rename(file("Subcrates/Big.tmp"), file("Subcrates/Big.crate"));
      if (c.endedFirst) {
        held.release();
        drain();
        ASSERT_TRUE(lib->crate);
        EXPECT_TRUE(lib->crate->light);
      }
      if (c.need == Need::Report) {
        lib->datagram(R"({"c":"Big"})");
      } else {
        lib->setOpen("usb", true);
      }
      if (c.need == Need::OpenAndShowSmall) {
        lib->selectCrate(row("Small"));
        clock.advance(300ms);
      }
    }
    drain();
    ASSERT_TRUE(lib->crate);
    EXPECT_FALSE(lib->crate->light);
    EXPECT_EQ(titles(), c.titles);
    // The list goes out once, whole.
    Strings sent;
    for (const auto& m : msgs)
      if (jsStr(m["k"]) == "crate")
        sent.push_back(jsStr(m["name"]) + " " + JS::number(jsNum(m["cnt"])));
    EXPECT_EQ(sent, Strings{lib->crate->name + " " + std::to_string(c.titles.size())});
    lib->setOpen("usb", false);
    lib->dropList();
    std::filesystem::remove(file("Subcrates/Big.crate"));
  }
}

// A crate not read whole (its file cut inside a record, or gone) is shown as far as it reads,
// empty at worst, under its own header; it is read again when next needed, and sent again only
// when it reads further.
TEST_F(FileLists, AListNotReadWholeIsShownAndReadAgainWhenNeeded) {
  const std::string whole = crateOf({"m/one.mp3", "m/two.mp3", "m/three.mp3"});
  const std::string cut = whole.substr(0, whole.size() - 4);
  enum class Need { Report, Open };
  const struct {
    const char* name;
    std::optional<std::string> first;  // the file when first shown; none: no file
    std::optional<std::string> then;   // when needed again
    Need need;
    Strings sent;  // the list headers sent from the first showing on
    Strings titles;
  } cases[] = {
      {"cut, reported again as cut", cut, cut, Need::Report, {"Part 2"}, {"one", "two"}},
      {"cut, reported again whole",
       cut,
       whole,
       Need::Report,
       {"Part 2", "Part 3"},
       {"one", "two", "three"}},
      {"cut, opened again whole",
       cut,
       whole,
       Need::Open,
       {"Part 2", "Part 2", "Part 3"},
       {"one", "two", "three"}},
      {"gone, reported again", std::nullopt, std::nullopt, Need::Report, {"Part 0"}, {}},
      {"gone, back when reported again",
       std::nullopt,
       whole,
       Need::Report,
       {"Part 0", "Part 3"},
       {"one", "two", "three"}},
      {"gone, opened again", std::nullopt, std::nullopt, Need::Open, {"Part 0", "Part 0"}, {}},
  };
  const PanelItem part{"Part", "Part", 0, false, false, std::nullopt, false};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto put = [&](const std::optional<std::string>& bytes) {
      if (bytes)
        LT::writeBytes(file("Subcrates/Part.crate"), *bytes);
      else
        std::filesystem::remove(file("Subcrates/Part.crate"));
    };
    put(c.first);
    lib->setOpen("usb", true);
    logs.clear();
    msgs.clear();
    lib->selectCrate(part);
    clock.advance(300ms);
    drain();
    put(c.then);
    if (c.need == Need::Report) {
      lib->selectCrate(part);
    } else {
      lib->setOpen("usb", false);
      lib->setOpen("usb", true);
    }
    drain();
    Strings sent;
    for (const auto& m : msgs)
      if (jsStr(m["k"]) == "crate")
        sent.push_back(jsStr(m["name"]) + " " + JS::number(jsNum(m["cnt"])));
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(titles(), c.titles);
    ASSERT_TRUE(lib->crate);
    EXPECT_FALSE(lib->crate->light);
    EXPECT_EQ(lib->crate->partial, !c.then || *c.then == cut);
    // The damage is logged once, however often the list is read again as it was.
    EXPECT_EQ(count(c.first ? "LIBRARY: крейт Part: файл обрывается посреди записи"
                            : "LIBRARY: крейт Part: crate not found: Part"),
              1u);
    lib->setOpen("usb", false);
    lib->dropList();
  }
  std::filesystem::remove(file("Subcrates/Part.crate"));
}

// Serato's crate files are read again off the main queue once the panel is 5 s old: the panel
// read before serves meanwhile, and the phones are sent the new one when it changed.
TEST_F(FileLists, ThePanelIsReadAgainOffTheMainQueue) {
  LT::writeBytes(file("Subcrates/A.crate"), crateOf({}));
  lib->setOpen("usb", true);  // read at once: there is no panel yet
  ASSERT_GE(lib->visPos("A"), 0);
  LT::writeBytes(file("Subcrates/B.crate"), crateOf({}));
  for (bool changed : {true, false}) {
    SCOPED_TRACE(changed ? "a crate added" : "nothing changed");
    clock.advance(6s);
    msgs.clear();
    const int b = lib->visPos("B");  // the panel read before, while the files are read
    EXPECT_EQ(b < 0, changed);
    drain();
    EXPECT_GE(lib->visPos("B"), 0);
    const Strings sent = kinds();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "crates"), changed ? 1 : 0);
  }
}

}  // namespace
}  // namespace marovek::test
