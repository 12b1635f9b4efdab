/*
 * Feeds painted frames to the watcher and checks what comes out: the colour runs it finds, the
 * bands it keeps, the JSON messages it sends, the trace images it writes and the clicks it asks
 * for. Except for the run tests, each test builds a Harness around one watcher, passes frames to
 * handle() and collects the messages with take(), which also removes them, so a later take() shows
 * only what came since. The watcher compares each frame with what it remembers from earlier ones,
 * so the order of the frames is part of each test.
 */
#include "tools/libwatch/Watcher.h"

#include <gtest/gtest.h>

#include "platform/VirtualClock.h"
#include "platform/image/Png.h"

#include <algorithm>
#include <filesystem>

#include "tests/tools/libwatch/FrameMaker.h"
#include "tests/tools/libwatch/Harness.h"

namespace marovek {
namespace {

using test::FrameMaker;
using test::Harness;
using test::Rgb;

std::vector<Watcher::Run> runsOf(const std::function<void(Frame&)>& paint, int h = 100) {
  FrameMaker fm;
  fm.h = h;
  auto f = fm.blank();
  paint(*f);
  return Watcher::runs(*f, 0.32, 0.90);
}

// Both y0 and y1 are painted, so 10 to 18 makes 9 rows. A later call paints over an earlier one,
// which the colour-step cases use.
void rows(Frame& f, int y0, int y1, Rgb c) { FrameMaker::fill(f, 0, f.w, y0, y1, c); }

TEST(WatcherRuns, BandRowsByHeightBrightnessColourAndGap) {
  using R = std::vector<Watcher::Run>;
  // The runs in want hold the first row, the last row (inclusive) and whether the run is blue.
  struct Case {
    const char* what;
    std::function<void(Frame&)> paint;
    R want;
  } cases[] = {
      {"9 rows are no band", [](Frame& f) { rows(f, 10, 18, {90, 90, 90}); }, R{}},
      {"10 rows are", [](Frame& f) { rows(f, 10, 19, {90, 90, 90}); }, R{{10, 19, false}}},
      {"luma 44 is too dark", [](Frame& f) { rows(f, 10, 29, {44, 44, 44}); }, R{}},
      {"luma 45", [](Frame& f) { rows(f, 10, 29, {45, 45, 45}); }, R{{10, 29, false}}},
      {"luma 110", [](Frame& f) { rows(f, 10, 29, {110, 110, 110}); }, R{{10, 29, false}}},
      {"luma 111 is too light", [](Frame& f) { rows(f, 10, 29, {111, 111, 111}); }, R{}},
      {"blue band", [](Frame& f) { rows(f, 10, 29, {45, 85, 165}); }, R{{10, 29, true}}},
      {"a step of 12 stays one run",
       [](Frame& f) {
         // The second call repaints rows 20–29, so red steps from 80 to 92 in the middle of the
         // band.
         rows(f, 10, 29, {80, 80, 80});
         rows(f, 20, 29, {92, 80, 80});
       },
       R{{10, 29, false}}},
      {"a step of 13 starts a new run, which merges (same kind, no gap)",
       [](Frame& f) {
         // The repaint leaves rows 10–19 in the first colour: exactly 10 rows, just enough to be a
         // run of its own before the merge.
         rows(f, 10, 29, {80, 80, 80});
         rows(f, 20, 39, {93, 80, 80});
       },
       R{{10, 39, false}}},
      {"a step of 13 leaves a 9-row run behind",
       [](Frame& f) {
         // Rows 10–18 are only 9 high and are dropped although the next run touches them. If
         // merging came before the height check, the result would be 10–38.
         rows(f, 10, 18, {80, 80, 80});
         rows(f, 19, 38, {93, 80, 80});
       },
       R{{19, 38, false}}},
      {"gap of 4 rows merges two blue bands",
       [](Frame& f) {
         // Rows 30–33 stay blank between the bands, a gap of 4; in the next case rows 30–34 do, a
         // gap of 5.
         rows(f, 10, 29, {45, 85, 165});
         rows(f, 34, 53, {45, 85, 165});
       },
       R{{10, 53, true}}},
      {"gap of 5 rows does not",
       [](Frame& f) {
         rows(f, 10, 29, {45, 85, 165});
         rows(f, 35, 54, {45, 85, 165});
       },
       R{{10, 29, true}, {35, 54, true}}},
      {"text over a third of the row is ignored",
       [](Frame& f) {
         // The text's luma of 210 is far above the limit of 110, so the row must still be judged
         // by its background for the band to survive.
         rows(f, 10, 29, {45, 85, 165});
         FrameMaker::fill(f, 390, 560, 10, 29, {210, 210, 210});
       },
       R{{10, 29, true}}},
      {"a band reaching the last row ends there", [](Frame& f) { rows(f, 85, 99, {90, 90, 90}); },
       R{{85, 99, false}}},
  };
  for (const auto& c : cases) EXPECT_EQ(runsOf(c.paint), c.want) << c.what;
}

TEST(WatcherHandle, FocusFollowsTheBlueBandAndIsSentOnChange) {
  Harness t;
  FrameMaker fm;
  t.w->handle(fm.frame(3, 5, 't'));
  t.w->handle(fm.frame(3, 5, 't'));
  EXPECT_EQ(t.take("f"), std::vector<std::string>{R"({"f":"t"})"});
  t.w->handle(fm.frame(3, 5, 'c'));
  EXPECT_EQ(t.take("f"), std::vector<std::string>{R"({"f":"c"})"});
  // Neither band blue: no focus.
  t.w->handle(fm.frame(3, 5, 'x'));
  EXPECT_EQ(t.take("f"), std::vector<std::string>{R"({"f":""})"});
  auto b = t.w->bandsNow();
  // Row r of a list covers pixels 20r to 20r+19, so crate row 3 is 60–79. Both bands are still
  // found when neither is blue; only the focus is empty.
  EXPECT_EQ(b.crate, (Watcher::Band{60, 79}));
  EXPECT_EQ(b.track, (Watcher::Band{100, 119}));
  EXPECT_EQ(b.width, 1200);
}

TEST(WatcherHandle, TrackBandIsTheShortestWithoutBlueAndCrateNeedsOneRun) {
  Harness t;
  FrameMaker fm;
  auto f = fm.blank();
  fm.band(*f, 't', 100, 129, test::BAND_GREY);
  fm.band(*f, 't', 200, 211, {70, 70, 70});
  fm.band(*f, 'c', 40, 59, test::BAND_GREY);
  fm.band(*f, 'c', 140, 159, {60, 60, 60});
  t.w->handle(f);
  auto b = t.w->bandsNow();
  // Of the two grey track runs, the 12-row one wins over the 30-row one. Two crate runs are
  // ambiguous, so there is no crate band and no "cy" is sent.
  EXPECT_EQ(b.track, (Watcher::Band{200, 211}));
  EXPECT_TRUE(b.crate.none());
  EXPECT_TRUE(t.take("cy").empty());
}

TEST(WatcherHandle, NoTrackBandAsksForOneRestartUntilCleared) {
  Harness t;
  FrameMaker fm;
  t.w->handle(fm.frame(3, -1));
  t.w->handle(fm.frame(3, -1));
  // The first frame without a track band sets lost, and while it stays set further such frames ask
  // for nothing.
  EXPECT_EQ(t.restarts.load(), 1);
  EXPECT_TRUE(t.w->bandsNow().track.none());
  t.w->lost = false;  // what a restart does
  t.w->handle(fm.frame(4, -1));
  EXPECT_EQ(t.restarts.load(), 2);
  // Replay never asks.
  Harness r;
  r.st.replay = true;
  r.w->handle(fm.frame(3, -1));
  EXPECT_EQ(r.restarts.load(), 0);
}

// The crate band on rows 100–119, then one pitch lower, then fixed while the list content
// moves three pitches up.
TEST(WatcherHandle, CrateMovesAreCountedFromTheBandAndTheScroll) {
  Harness t;
  FrameMaker fm;
  // The centre of rows 100–119 is 109.5, sent as 109. With no earlier frame to compare, "n" is
  // left out.
  t.w->handle(fm.frame(5, 2));
  EXPECT_EQ(t.take("cy"), std::vector<std::string>{R"({"cy":109,"fs":1})"});
  t.w->handle(fm.frame(6, 2));
  EXPECT_EQ(t.take("cy"), std::vector<std::string>{R"({"cy":129,"n":1,"fs":2})"});
  fm.offset = 3;
  t.w->handle(fm.frame(6, 2));
  EXPECT_EQ(t.take("cy"), std::vector<std::string>{R"({"cy":129,"n":3,"fs":3})"});
  // The count adds the band's move to the scroll: the offset goes from 3 to 1 (-2) and the band
  // from row 6 to row 3 (-3), giving -5.
  fm.offset = 1;
  t.w->handle(fm.frame(3, 2));
  EXPECT_EQ(t.take("cy"), std::vector<std::string>{R"({"cy":69,"n":-5,"fs":4})"});
  // Another frame height: no profile to compare, the move is unknown.
  fm.h = 500;
  t.w->handle(fm.frame(4, 2));
  EXPECT_EQ(t.take("cy"), std::vector<std::string>{R"({"cy":89,"fs":5})"});
}

TEST(WatcherHandle, UnrelatedContentGivesNoCount) {
  Harness t;
  FrameMaker fm;
  t.w->handle(fm.frame(5, 2));
  fm.seed = 99;  // another list altogether
  t.w->handle(fm.frame(7, 2));
  // The band alone moved two rows, but without a sure content match "n" is left out instead of
  // being sent as 2.
  EXPECT_EQ(t.take("cy"), (std::vector<std::string>{R"({"cy":109,"fs":1})", R"({"cy":149,"fs":2})"}));
}

TEST(WatcherHandle, DbModeReportsOnlyTheFocusAndEndingItHandlesBothBandsAgain) {
  Harness t;
  FrameMaker fm;
  int reads = 0;
  t.w->vision = [&](const Crop&) {
    ++reads;
    return std::string("7");
  };
  t.st.dbMode = true;
  t.w->handle(fm.frame(5, 2, 'c'));
  t.w->handle(fm.frame(6, 3, 'c'));
  EXPECT_EQ(t.take(), std::vector<std::string>{R"({"f":"c"})"});
  EXPECT_EQ(reads, 0);
  t.st.dbMode = false;
  // The next frame equals the last one, and an unchanged focus is not sent twice, so it takes the
  // reset for "f" to go out again.
  t.w->reset();
  t.w->handle(fm.frame(6, 3, 'c'));
  auto got = t.take();
  EXPECT_EQ(got.front(), R"({"f":"c"})");
  EXPECT_NE(std::find(got.begin(), got.end(), R"({"cy":129,"fs":1})"), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), R"({"t":"7"})"), got.end());
}

TEST(WatcherHandle, RefocusSendsAKnownFocusAgainButNotAnEmptyOne) {
  Harness t;
  FrameMaker fm;
  t.w->refocus();  // no frame yet
  t.w->handle(fm.frame(5, 2, 't'));
  t.take();
  t.w->refocus();
  EXPECT_EQ(t.take("f"), std::vector<std::string>{R"({"f":"t"})"});
  t.w->handle(fm.frame(5, 2, 'x'));
  t.take();
  t.w->refocus();
  EXPECT_TRUE(t.take("f").empty());
}

TEST(WatcherHandle, IconClassOfTheCrateBand) {
  // The icon is painted in full 12-pixel rows: 144 makes 12 rows, while 40 makes 3 (40 / 12
  // rounded down). Too few coloured pixels, or a grey icon, give -1, meaning no class.
  struct Case {
    Rgb icon;
    int count;  // icon pixels
    int want;
  } cases[] = {{{235, 150, 40}, 144, 0}, {{70, 130, 235}, 144, 1}, {{70, 130, 235}, 40, -1},
               {{200, 200, 200}, 144, -1}};
  for (const auto& c : cases) {
    // Declared before the harness, so virtual time is in place before the watcher exists and lasts
    // until after it is gone.
    VirtualClock clock;
    Harness t;
    // The recognised row lies at y 109, on the centre of the band at 100–119, so it is taken as
    // the crate's row.
    t.w->rowsReader = [](const std::string&, const Frame&) {
      return std::vector<RowRecord>{{"Crate", 25, 109, 0}};
    };
    FrameMaker fm;
    auto f = fm.blank();
    fm.band(*f, 'c', 100, 119, test::BAND_GREY);
    fm.band(*f, 't', 40, 59, test::BAND_BLUE);
    FrameMaker::fill(*f, 4, 4 + 12, 104, 104 + c.count / 12 - 1, c.icon);
    t.w->handle(f);
    // Lets the work that is already due run before time moves; the crate row is read after a
    // delay, which the advance of one second covers.
    t.take();
    clock.advance(std::chrono::seconds(1));
    auto crate = t.take("c");
    ASSERT_EQ(crate.size(), 1u);
    EXPECT_EQ((*(*JS::parse(crate[0]))["s"]).number(), c.want) << c.count;
  }
}

TEST(WatcherHandle, TraceImagesForTheNextCrateMoves) {
  Harness t;
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char dir[] = "/tmp/libwatch-trace-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  t.w->logsDir = dir;
  t.w->traceLeft = 2;
  FrameMaker fm;
  // Three moves with traceLeft at 2: the third writes no image.
  for (int row : {5, 6, 7}) t.w->handle(fm.frame(row, 2));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(std::string(dir) + "/marovek-trace"))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  // fs, seconds, band centre, pitch, scroll rows ("x" when the match was not sure).
  EXPECT_TRUE(names[0].starts_with("0001_t")) << names[0];
  EXPECT_TRUE(names[0].ends_with("_y109_h20_shx.png")) << names[0];
  EXPECT_TRUE(names[1].ends_with("_y129_h20_sh0.png")) << names[1];
  auto img = Png::readFile(std::string(dir) + "/marovek-trace/" + names[1]);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 240);
  EXPECT_EQ(img->height, 600);
  EXPECT_EQ(t.w->traceLeft.load(), 0);
  std::filesystem::remove_all(dir);
}

TEST(WatcherFocusClick, ClicksTheBandOrRow20) {
  Harness t;
  std::vector<std::pair<double, double>> clicks;
  t.w->click = [&](double x, double y) { clicks.emplace_back(x, y); };
  t.w->focusClick("c");  // before any frame
  FrameMaker fm;
  t.w->handle(fm.frame(5, 2));
  t.w->focusClick("t");
  t.w->focusClick("c");
  // The clicks arrive through the main queue, so the test has to run it until all three are in, or
  // give up after 5 s.
  Queue::runMainUntil([&] { return clicks.size() == 3; }, std::chrono::seconds(5));
  ASSERT_EQ(clicks.size(), 3u);
  // Before any frame the width is unknown and x is the bare 0.07; afterwards the crate's x is 7 %
  // of 1200, that is 84. The track click goes to the middle, 600. The y of a band keeps its half
  // pixel: rows 40–59 give 49.5.
  EXPECT_EQ(clicks[0], std::make_pair(0.07, 20.0));
  EXPECT_EQ(clicks[1], std::make_pair(600.0, 49.5));
  EXPECT_EQ(clicks[2], std::make_pair(1200 * 0.07, 109.5));
}

}  // namespace
}  // namespace marovek
