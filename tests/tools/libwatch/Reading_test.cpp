// Crops, digit templates, numbers, the header search and the command words.
#include <gtest/gtest.h>

#include "tools/libwatch/Command.h"
#include "tools/libwatch/Crop.h"
#include "tools/libwatch/Digits.h"
#include "tools/libwatch/Header.h"
#include "tools/libwatch/Reading.h"

namespace marovek {
namespace {

// A crop of background `bg` with rectangles of `ink` (x0, x1 exclusive, full text height).
Crop crop(int w, int h, int bg, std::vector<std::tuple<int, int, int>> marks) {
  Crop c{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h, static_cast<uint8_t>(bg))};
  for (auto [x0, x1, ink] : marks)
    for (int y = 3; y < h - 3; ++y)
      for (int x = x0; x < x1; ++x) c.px[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(ink);
  return c;
}

TEST(Crop, QuartileAndHashOfTheUpperBits) {
  Crop c{4, 1, {10, 20, 30, 40}};
  EXPECT_EQ(c.bg(), 20);  // index 4 / 4 = 1 of the sorted values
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
  } cases[] = {{0.079f, 0.19f, true}, {0.079f, 0.18f, false}, {0.08f, 0.5f, false},
               {0.0f, 0.031f, true},  {0.0f, 0.03f, false}};
  for (auto c : cases) EXPECT_EQ(Digits::accepts(c.best, c.second), c.ok) << c.best << " " << c.second;
}

TEST(Digits, LearnsReadsAndForgets) {
  Digits d;
  const Crop twelve = crop(30, 14, 20, {{3, 5, 220}, {10, 17, 220}});
  EXPECT_FALSE(d.read(twelve));  // nothing learned yet
  d.learn(twelve, "123");         // three characters, two glyphs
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
  EXPECT_FALSE(d.read(crop(40, 14, 20, {{1, 3, 220}, {8, 10, 220}, {15, 17, 220}, {22, 24, 220}, {29, 31, 220}})));
  d.forget();
  EXPECT_EQ(d.size(), 0u);
  EXPECT_FALSE(d.read(twelve));
}

TEST(Reading, NumberTable) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {{" 42 ", "42"}, {"0007", "0007"}, {"12345", std::nullopt}, {"4a", std::nullopt},
               {"", std::nullopt}, {"\t9\t", "9"}, {"12 3", std::nullopt}, {" 42\n", "42\n"}};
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
  auto b = Header::box({line({{"#", B{0.24, 0.77, 0.01, 0.02}}, {"SONG", B{0.29, 0.77, 0.04, 0.02}}})}, "SONG");
  ASSERT_TRUE(b);
  EXPECT_NEAR(b->x, 0.29, 1e-9);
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
