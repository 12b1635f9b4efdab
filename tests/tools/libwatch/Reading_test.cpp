// Crops, digit templates, numbers, the header search and the command words.
#include "tools/libwatch/Reading.h"

#include <gtest/gtest.h>

#include "tests/tools/libwatch/FrameMaker.h"
#include "tools/libwatch/Command.h"
#include "tools/libwatch/Crop.h"
#include "tools/libwatch/Digits.h"
#include "tools/libwatch/Header.h"
#include "tools/libwatch/HeaderSearch.h"
#include "tools/libwatch/ReadCache.h"

namespace marovek {
namespace {

// A crop of background `bg` with rectangles of `ink` (x0, x1 exclusive, full text height).
Crop crop(int w, int h, int bg, std::vector<std::tuple<int, int, int>> marks) {
  Crop c{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h, static_cast<uint8_t>(bg))};
  for (auto [x0, x1, ink] : marks)
    for (int y = 3; y < h - 3; ++y)
      for (int x = x0; x < x1; ++x)
        c.px[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(ink);
  return c;
}

TEST(Crop, QuartileAndHashOfTheUpperBits) {
  Crop c{4, 1, {10, 20, 30, 40}};
  EXPECT_EQ(c.bg(), 20);              // index 4 / 4 = 1 of the sorted values
  Crop same{4, 1, {15, 17, 31, 46}};  // same upper four bits
  EXPECT_EQ(c.hash(), same.hash());
  Crop other{4, 1, {10, 20, 30, 56}};
  EXPECT_NE(c.hash(), other.hash());
  EXPECT_EQ(Crop{}.hash(), 5381u);
}

TEST(Digits, InkThresholdFollowsTheBackground) {
  // Background 100: 160 and above is ink; background 40: 130.
  EXPECT_EQ(Digits::split(crop(20, 14, 100, {{5, 8, 160}})).size(), 1u);
  EXPECT_EQ(Digits::split(crop(20, 14, 100, {{5, 8, 159}})).size(), 0u);
  EXPECT_EQ(Digits::split(crop(20, 14, 40, {{5, 8, 130}})).size(), 1u);
  EXPECT_EQ(Digits::split(crop(20, 14, 40, {{5, 8, 129}})).size(), 0u);
  auto g = Digits::split(crop(30, 14, 20, {{3, 6, 200}, {10, 12, 200}, {20, 27, 200}}));
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[0].w, 3);
  EXPECT_EQ(g[2].w, 7);
  EXPECT_EQ(g[0].px.size(), 60u);
}

TEST(Digits, AcceptanceNeedsACloseAndUnambiguousMatch) {
  struct Case {
    float best, second;
    bool ok;
  } cases[] = {{0.079f, 0.19f, true},
               {0.079f, 0.18f, false},
               {0.08f, 0.5f, false},
               {0.0f, 0.031f, true},
               {0.0f, 0.03f, false}};
  for (auto c : cases)
    EXPECT_EQ(Digits::accepts(c.best, c.second), c.ok) << c.best << " " << c.second;
}

TEST(Digits, LearnsReadsAndForgets) {
  Digits d;
  const Crop twelve = crop(30, 14, 20, {{3, 5, 220}, {10, 17, 220}});
  EXPECT_FALSE(d.read(twelve));  // nothing learned yet
  d.learn(twelve, "123");        // three characters, two glyphs
  EXPECT_EQ(d.size(), 0u);
  d.learn(twelve, "12");
  EXPECT_EQ(d.size(), 2u);
  EXPECT_EQ(d.read(twelve), "12");
  EXPECT_EQ(d.read(crop(30, 14, 20, {{10, 17, 220}, {3, 5, 220}})), "12");
  // The same shape again adds nothing; a fifth shape of a character is not kept.
  d.learn(twelve, "12");
  EXPECT_EQ(d.size(), 2u);
  for (int k = 0; k < 6; ++k) d.learn(crop(30, 14, 20, {{3, 4 + k, 140 + 20 * k}}), "7");
  size_t sevens = d.size() - 2;
  EXPECT_EQ(sevens, 4u);
  // Five glyphs are never read.
  EXPECT_FALSE(d.read(
      crop(40, 14, 20, {{1, 3, 220}, {8, 10, 220}, {15, 17, 220}, {22, 24, 220}, {29, 31, 220}})));
  d.forget();
  EXPECT_EQ(d.size(), 0u);
  EXPECT_FALSE(d.read(twelve));
}

TEST(Reading, NumberTable) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {{" 42 ", "42"},     {"0007", "0007"}, {"12345", std::nullopt}, {"4a", std::nullopt},
               {"", std::nullopt}, {"\t9\t", "9"},   {"12 3", std::nullopt},  {" 42\n", "42\n"}};
  for (const auto& c : cases) EXPECT_EQ(Reading::number(c.in), c.out) << c.in;
}

TextRecognizer::Line line(std::vector<std::pair<std::string, TextRecognizer::Box>> words) {
  TextRecognizer::Line l;
  for (auto& [t, b] : words) {
    if (!l.text.empty()) l.text += ' ';
    l.text += t;
    l.words.push_back({t, b});
  }
  l.box = l.words.front().box;
  return l;
}

TEST(Header, FindsTheSongHeaderAndTheColumns) {
  using B = TextRecognizer::Box;
  // Header row at y 0.77…0.79 of the screenshot.
  auto song = line({{"SONG", B{0.29, 0.77, 0.04, 0.02}}});
  auto hash = [](double dy) { return line({{"#", B{0.24, 0.77 + dy, 0.01, 0.02}}}); };
  {
    auto h = Header::find({hash(0), song});
    ASSERT_TRUE(h);
    EXPECT_NEAR(h->numberCol.first, 0.22, 1e-9);
    EXPECT_NEAR(h->numberCol.second, 0.287, 1e-9);
    EXPECT_NEAR(h->titleEnd, 0.69, 1e-9);
    EXPECT_NEAR(h->listTop(800), 800 * (1 - 0.77) + 3, 1e-9);
  }
  {
    auto h = Header::find({hash(0.03), song});  // "#" off the header row: ignored
    ASSERT_TRUE(h);
    EXPECT_NEAR(h->numberCol.first, 0.23, 1e-9);
  }
  // "SONGS" does not count, nor does another case; with nothing else there is no header.
  EXPECT_FALSE(Header::find({line({{"SONGS", B{0.29, 0.77, 0.05, 0.02}}})}));
  EXPECT_FALSE(Header::find({line({{"Song", B{0.29, 0.77, 0.05, 0.02}}})}));
  EXPECT_TRUE(Header::find({line({{"SONG:", B{0.29, 0.77, 0.05, 0.02}}})}));
  // Without "SONG": "ARTIST" anchors, the titles below it and left of it give the left edge.
  auto artist = line({{"ARTIST", B{0.70, 0.77, 0.05, 0.02}}});
  auto t1 = line({{"Midnight", B{0.30, 0.74, 0.06, 0.015}}, {"Drive", B{0.37, 0.74, 0.04, 0.015}}});
  auto t2 = line({{"Solar", B{0.295, 0.72, 0.06, 0.015}}});
  auto crate = line({{"House", B{0.02, 0.74, 0.05, 0.015}}});  // left of 0.12: not a title
  auto h = Header::find({artist, crate, t1, t2});
  ASSERT_TRUE(h);
  EXPECT_NEAR(h->song.x, 0.295, 1e-9);
  EXPECT_NEAR(h->song.y, 0.77, 1e-9);
  EXPECT_FALSE(Header::find({artist, crate}));
  // A word found inside a line gives that word's box.
  auto b = Header::box(
      {line({{"#", B{0.24, 0.77, 0.01, 0.02}}, {"SONG", B{0.29, 0.77, 0.04, 0.02}}})}, "SONG");
  ASSERT_TRUE(b);
  EXPECT_NEAR(b->x, 0.29, 1e-9);
}

TEST(Header, TheBandIsTheRowsTheResultWasReadFrom) {
  using B = TextRecognizer::Box;
  auto song = line({{"SONG", B{0.29, 0.77, 0.04, 0.02}}});
  auto h = Header::find({song});
  ASSERT_TRUE(h);
  EXPECT_NEAR(h->bandTop, 0.79, 1e-9);
  EXPECT_NEAR(h->bandBottom, 0.77, 1e-9);
  // A "#" that counts widens it to its own box.
  h = Header::find({line({{"#", B{0.24, 0.765, 0.01, 0.03}}}), song});
  ASSERT_TRUE(h);
  EXPECT_NEAR(h->bandTop, 0.795, 1e-9);
  EXPECT_NEAR(h->bandBottom, 0.765, 1e-9);
  // Without "SONG" the title starts were sought down to 0.12 below the anchor, whose lines
  // reach one line height further.
  auto artist = line({{"ARTIST", B{0.70, 0.77, 0.05, 0.02}}});
  h = Header::find({artist, line({{"Solar", B{0.295, 0.72, 0.06, 0.015}}})});
  ASSERT_TRUE(h);
  EXPECT_NEAR(h->bandTop, 0.79, 1e-9);
  EXPECT_NEAR(h->bandBottom, 0.77 - 0.12 - 0.02, 1e-9);
}

// A window of 200 × 100 points: its screenshot is a grey picture whose header sits on rows
// 20…29 (boxes 0.71…0.80 from the bottom); recognition is counted and answers with fixed lines.
struct HeaderRig {
  using B = TextRecognizer::Box;
  ScreenCapture::Image screen{200, 100, std::vector<uint8_t>(200 * 100 * 4, 40)};
  std::vector<TextRecognizer::Line> lines{line({{"SONG", B{0.3, 0.71, 0.1, 0.09}}})};
  int grabs = 0;
  HeaderSearch search{[this](const ScreenCapture::Image&) { return lines; }};
  HeaderSearch::Grab grab = [this](ScreenCapture::Rect a, ScreenCapture::Image& img) {
    ++grabs;
    // Whole rows, clipped to the screen as a capture is.
    if (a.y < 0 || a.x != 0 || a.width < screen.width) return false;
    a.height = std::min(a.height, screen.height - a.y);
    if (a.height <= 0) return false;
    img.width = screen.width;
    img.height = a.height;
    const size_t row = static_cast<size_t>(screen.width) * 4;
    img.pixels.assign(screen.pixels.begin() + static_cast<long>(row * a.y),
                      screen.pixels.begin() + static_cast<long>(row * (a.y + a.height)));
    return true;
  };
  void paint(int y, uint8_t v) { screen.pixels[static_cast<size_t>(y) * 200 * 4 + 77] = v; }
};

TEST(HeaderSearch, RecognisesOnlyPixelsItHasNotRead) {
  HeaderRig r;
  auto first = r.search.find(200, 100, r.grab);
  ASSERT_TRUE(first);
  EXPECT_NEAR(first->top, 100 * (1 - 0.71) + 3, 1e-9);
  EXPECT_EQ(r.search.recognitions(), 1);
  // The list below the header changes (rows 40 and 99), the decks above it (row 12), then the
  // header's line (row 25) and the window's size.
  struct Step {
    int row;  // −1: no paint
    double width;
    int recognitions;
  } steps[] = {{-1, 200, 1}, {40, 200, 1}, {99, 200, 1}, {12, 200, 1},
               {25, 200, 2}, {-1, 200, 2}, {-1, 201, 3}};
  uint8_t v = 90;
  for (const auto& s : steps) {
    if (s.row >= 0) r.paint(s.row, v++);
    auto found = r.search.find(s.width, 100, r.grab);
    ASSERT_TRUE(found) << s.row;
    EXPECT_EQ(found->top, first->top);
    EXPECT_EQ(found->numberCol, first->numberCol);
    EXPECT_EQ(found->titleEnd, first->titleEnd);
    EXPECT_EQ(r.search.recognitions(), s.recognitions) << s.row << " " << s.width;
  }
  // A header that moved is read anew: the new rows give the new result.
  r.lines = {line({{"SONG", TextRecognizer::Box{0.3, 0.61, 0.1, 0.09}}})};
  r.paint(22, 7);
  auto moved = r.search.find(201, 100, r.grab);
  ASSERT_TRUE(moved);
  EXPECT_NEAR(moved->top, 100 * (1 - 0.61) + 3, 1e-9);
  EXPECT_EQ(r.search.recognitions(), 4);
}

TEST(HeaderSearch, AScreenshotWithoutAHeaderIsNotSearchedAgain) {
  HeaderRig r;
  r.lines.clear();
  EXPECT_FALSE(r.search.find(200, 100, r.grab));
  EXPECT_FALSE(r.search.find(200, 100, r.grab));
  EXPECT_EQ(r.search.recognitions(), 1);
  // Anything that changes, anywhere, is searched: here the header appears.
  r.lines = {line({{"SONG", TextRecognizer::Box{0.3, 0.71, 0.1, 0.09}}})};
  r.paint(95, 200);
  EXPECT_TRUE(r.search.find(200, 100, r.grab));
  EXPECT_EQ(r.search.recognitions(), 2);
  // A failing screenshot gives nothing and reads nothing.
  r.screen.height = 0;
  EXPECT_FALSE(r.search.find(200, 100, r.grab));
  EXPECT_EQ(r.search.recognitions(), 2);
}

TEST(ReadCache, KeepsTheMostRecentlyUsed) {
  ReadCache<std::string> cache(2);
  cache.put(1, "one");
  cache.put(2, "two");
  ASSERT_TRUE(cache.find(1));  // 1 is now the most recent
  cache.put(3, "three");       // so 2 goes
  EXPECT_FALSE(cache.find(2));
  ASSERT_TRUE(cache.find(1));
  EXPECT_EQ(*cache.find(1), "one");
  EXPECT_EQ(*cache.find(3), "three");
  cache.put(3, "drei");  // replaced, not added
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(*cache.find(3), "drei");
}

// Numbers whose digits the templates know are read without the recogniser, however far the
// column scrolled; without the templates the same column goes to the recogniser.
TEST(Reading, CellsTheTemplatesReadSkipTheRecogniser) {
  test::FrameMaker fm;
  const FramePtr f = fm.frame(3, 5);
  const std::pair<double, double> nc{0.205, 0.25};
  Digits d;
  const auto cell = Crop::cut(*f, 250, 290, 40, 59);  // an unlit row's number: "12"
  ASSERT_TRUE(cell);
  d.learn(*cell, "12");
  ASSERT_EQ(d.size(), 2u);
  Reading r;
  r.templates = &d;
  const auto rows = r.rowsData("t", *f, nc, 0.62);
  EXPECT_EQ(r.readings(), 0);
  ASSERT_GE(rows.size(), 25u);
  for (const auto& row : rows) EXPECT_EQ(row.text, "12") << row.y;
  Reading plain;
  plain.rowsData("t", *f, nc, 0.62);
  if (plain.readings() == 0) GTEST_SKIP() << "no recogniser here";
  EXPECT_EQ(plain.readings(), 1);
}

// Shapes found wrong are forgotten: what they read of a column is not answered again for the
// same pixels, which are read anew by the shapes learned since.
TEST(Reading, ReadingsOfForgottenShapesAreNotKept) {
  test::FrameMaker fm;
  const FramePtr f = fm.frame(3, 5);
  const std::pair<double, double> nc{0.205, 0.25};
  Digits d;
  const auto cell = Crop::cut(*f, 250, 290, 40, 59);
  ASSERT_TRUE(cell);
  d.learn(*cell, "12");
  Reading r;
  r.templates = &d;
  ASSERT_GE(r.rowsData("t", *f, nc, 0.62).size(), 25u);
  d.forget();
  d.learn(*cell, "47");
  const auto rows = r.rowsData("t", *f, nc, 0.62);
  ASSERT_GE(rows.size(), 25u);
  for (const auto& row : rows) EXPECT_EQ(row.text, "47") << row.y;
  EXPECT_EQ(r.readings(), 0);
}

// Real recognition of a synthetic list: the same pixels are read once, with the same result;
// any change of the pixels a reading depends on is read anew.
TEST(Reading, PixelsAlreadyReadAreNotRecognisedAgain) {
  test::FrameMaker fm;
  const FramePtr f = fm.frame(3, 5);
  Reading r;
  const std::pair<double, double> nc{0.205, 0.25};
  const auto crop = Crop::cut(*f, 246, 300, 100, 119);
  ASSERT_TRUE(crop);
  const std::string text = r.vision(*crop);
  const int first = r.readings();
  if (first == 0) GTEST_SKIP() << "no recogniser here";
  EXPECT_EQ(r.vision(*crop), text);
  EXPECT_EQ(r.readings(), 1);
  Crop other = *crop;
  other.px[0] ^= 1;  // one bit of one pixel is another picture
  r.vision(other);
  EXPECT_EQ(r.readings(), 2);

  const std::string rows = rowsJS(r.rowsData("t", *f, nc, 0.62)).text();
  EXPECT_EQ(r.readings(), 3);
  Frame outside = *f;  // a change right of the number column does not touch area "t"
  test::FrameMaker::set(outside, 700, 50, {255, 255, 255});
  EXPECT_EQ(rowsJS(r.rowsData("t", outside, nc, 0.62)).text(), rows);
  EXPECT_EQ(r.readings(), 3);
  // But area "s" reaches it; other column bounds are another reading too, except in the
  // number column, whose numbers are known by their own pixels wherever the bounds stand.
  r.rowsData("s", *f, nc, 0.62);
  r.rowsData("s", outside, nc, 0.62);
  EXPECT_EQ(rowsJS(r.rowsData("t", *f, {0.2, 0.25}, 0.62)).text(), rows);
  EXPECT_EQ(r.readings(), 5);
  r.rowsData("s", *f, {0.2, 0.25}, 0.62);
  EXPECT_EQ(r.readings(), 6);
  // The crate panel's reading holds the icon classes: a colour change of the same brightness
  // is read again.
  r.rowsData("c", *f, nc, 0.62);
  Frame tinted = *f;
  const uint8_t* p = f->at(10, 3);
  test::FrameMaker::set(tinted, 10, 3,
                        {static_cast<uint8_t>(p[2] + 2), p[1], static_cast<uint8_t>(p[0] - 1)});
  EXPECT_EQ(luma(tinted.at(10, 3)), luma(p));
  r.rowsData("c", tinted, nc, 0.62);
  EXPECT_EQ(r.readings(), 8);
}

TEST(Command, WordsAndArguments) {
  using K = Command::Kind;
  struct Case {
    Case(std::string i, std::optional<K> k, std::string a = "", int64_t num = 0)
        : in(std::move(i)), kind(k), area(std::move(a)), n(num) {}
    std::string in;
    std::optional<K> kind;  // none: not text at all
    std::string area;
    int64_t n = 0;
  } cases[] = {
      {"quit", K::Quit},
      {"quit ", K::Other},
      {"quit\n", K::Other},
      {"ka", K::Other},
      {"rows c", K::Rows, "c"},
      {"  rows   t  ", K::Rows, "t"},
      {"rows", K::Other},
      {"rows\tc", K::Other},
      {"trace 1000", K::Trace, "", 1000},
      {"trace -3", K::Trace, "", -3},
      {"trace 1.5", K::Other},
      {"db 1", K::Db, "1"},
      {"db 1 0", K::Other},
      {"focus c", K::Focus, "c"},
      {"scroll c 25", K::Scroll, "c", 25},
      {"scrollw t -2147483648", K::ScrollW, "t", -2147483648LL},
      {"scroll c 2147483648", K::Other},
      {"scroll c", K::Other},
      {"scroll c +7", K::Scroll, "c", 7},
      {"click 120", K::Other},
      {"click 1x 2", K::Other},
      {"click \t1 2", K::Other},
      {std::string("rows \xff"), std::nullopt},
      {"ROWS c", K::Other},
  };
  for (const auto& c : cases) {
    auto got = Command::parse(c.in);
    ASSERT_EQ(got.has_value(), c.kind.has_value()) << c.in;
    if (!got) continue;
    EXPECT_EQ(got->kind, *c.kind) << c.in;
    EXPECT_EQ(got->area, c.area) << c.in;
    EXPECT_EQ(got->n, c.n) << c.in;
  }
  auto click = Command::parse("click 120 45.5");
  ASSERT_TRUE(click);
  EXPECT_EQ(click->kind, K::Click);
  EXPECT_EQ(click->x, 120);
  EXPECT_EQ(click->y, 45.5);
  EXPECT_EQ(Command::parse("click nan 4")->kind, K::Click);  // the click itself refuses it
}

}  // namespace
}  // namespace marovek
