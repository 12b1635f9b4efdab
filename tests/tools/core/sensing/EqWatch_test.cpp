// The EQ watcher's maps, values, learning, file and status, with sources listed by the test.
#include "tools/core/sensing/EqWatch.h"

#include <chrono>
#include <filesystem>

#include "platform/VirtualClock.h"
#include "tests/tools/core/sensing/EqFixture.h"

namespace marovek::test {
namespace {

using namespace std::chrono_literals;
using Row = EqWatch::Row;

std::string profileName(const EqWatch& w, const std::string& source) {
  const EqWatch::Profile* p = w.profile(source);
  return p ? p->name : "-";
}

TEST_F(EqTest, ChoosesTheMapBySourceName) {
  auto w = make();
  struct Case {
    std::string source, profile;
  };
  const std::vector<Case> cases = {
      {"DDJ-FLX4", "DDJ-FLX4"},
      {"ddj-flx4 midi", "DDJ-FLX4"},  // any case
      {"Pioneer DDJ-400 Port 1", "DDJ-400"},
      {"DDJ-SB3", "Pioneer"},  // the fallback
      {"DJM-S11", "Pioneer"},
      {"ddj-sb3", "-"},  // the fallback's test keeps the case
      {"Mixtrack Platinum FX", "Mixtrack Platinum FX"},
      {"Numark Mixtrack Platinum", "Mixtrack Platinum"},
      {"Hercules DJ Console RMX2 MIDI", "DJ Console RMX2"},
      {"X-Session Pro", "X-Session Pro"},
      {"DJM-A9", "DJM-A9"},
      {"DJM-900NXS2", "-"},  // neither a row nor "DJM-S"
      {"Launchpad", "-"},
      {"", "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(profileName(*w, c.source), c.profile) << c.source;
}

TEST(EqProfiles, TableKeepsItsOrderAndOddValues) {
  const auto& rows = EqWatch::PROFILES();
  ASSERT_EQ(rows.size(), 28u);
  EXPECT_EQ(rows.front().name, "AMX");
  EXPECT_EQ(rows[5].name, "Mixtrack Platinum FX");
  EXPECT_EQ(rows[6].name, "Mixtrack Platinum");
  EXPECT_EQ(rows.back().name, "VMS4");
  using B = EqWatch::Band;
  const auto& vci = rows[15];
  ASSERT_EQ(vci.name, "VCI-100MKII");
  EXPECT_EQ(*vci.decks[1], (EqWatch::Entry{B{1, 19}, B{1, 28}, B{1, 20}}));
  EXPECT_EQ(*vci.decks[3], (EqWatch::Entry{B{3, 19}, B{3, 28}, B{3, 20}}));
  const auto& a9 = rows[3];
  ASSERT_EQ(a9.name, "DJM-A9");
  EXPECT_EQ(*a9.decks[3], (EqWatch::Entry{B{0, 82}, B{0, 92}, B{0, 81}}));
  EXPECT_EQ(*a9.order, (std::vector<int>{2, 0, 1, 3}));
  int wide = 0;
  for (const auto& r : rows) wide += r.wide;
  EXPECT_EQ(wide, 3);  // AMX, DDJ-FLX4, DDJ-400
  EXPECT_TRUE(EqWatch::PIONEER().wide);
  EXPECT_EQ(EqWatch::PIONEER().decks.size(), 4u);
  EXPECT_EQ(*EqWatch::PIONEER().decks[2], (EqWatch::Entry{B{2, 15}, B{2, 11}, B{2, 7}}));
}

TEST_F(EqTest, OrderedRowDrivesItsDecks) {
  auto w = listening("DJM-A9");
  cc(*w, "DJM-A9", {{0, 4, 0}});
  EXPECT_EQ(w->eq[2], (Row{0, 0.5, 0.5}));
  cc(*w, "DJM-A9", {{0, 9, 127}, {0, 81, 0}});
  EXPECT_EQ(w->eq[0], (Row{1, 0.5, 0.5}));
  EXPECT_EQ(w->eq[3], (Row{0.5, 0.5, 0}));
  EXPECT_FALSE(w->eq[1]);
  EXPECT_EQ(changes, (std::vector<int>{2, 0, 3}));
}

TEST_F(EqTest, SevenAndFourteenBitValues) {
  auto w = listening("DDJ-FLX4");
  cc(*w, "DDJ-FLX4", {{0, 39, 0}});  // low half first: nothing to refine
  EXPECT_FALSE(w->eq[0]);
  EXPECT_TRUE(changes.empty());
  cc(*w, "DDJ-FLX4", {{0, 7, 64}});
  EXPECT_EQ(w->eq[0], (Row{0.5, 0.5, 64 / 127.0}));
  cc(*w, "DDJ-FLX4", {{0, 39, 0}});
  EXPECT_EQ((*w->eq[0])[2], 8192 / 16383.0);
  cc(*w, "DDJ-FLX4", {{1, 15, 127}, {1, 47, 127}, {1, 11, 0}});
  EXPECT_EQ(w->eq[1], (Row{1.0, 0.0, 0.5}));
  // 127 then a refinement of 0 moves by more than the threshold; 127/127 is exactly 1.
  cc(*w, "DDJ-FLX4", {{1, 47, 0}, {1, 47, 127}});
  EXPECT_EQ((*w->eq[1])[0], 1.0);
  EXPECT_EQ(changes, (std::vector<int>{0, 0, 1, 1, 1, 1}));
  // Other channels, CCs and message kinds move nothing; a short tail is ignored.
  w->handle(refOf("DDJ-FLX4"), std::vector<uint8_t>{0x90, 7, 1, 0xB2, 7, 3, 0xB0, 100, 5, 0xB0});
  EXPECT_EQ(changes.size(), 6u);
}

TEST_F(EqTest, FirstMoveMakesTheRowAndSmallMovesDoNothing) {
  auto w = listening("Typhoon");
  cc(*w, "Typhoon", {{0, 21, 10}});
  EXPECT_EQ(w->eq[0], (Row{0.5, 0.5, 10 / 127.0}));
  EXPECT_EQ(changes, (std::vector<int>{0}));
  cc(*w, "Typhoon", {{0, 21, 10}});
  EXPECT_EQ(changes.size(), 1u);

  // A first value within 0.002 of the middle leaves the row absent: the high half of a
  // 14-bit band is remembered across the loss of every source.
  present.clear();
  auto flx = listening("DDJ-FLX4");
  changes.clear();
  cc(*flx, "DDJ-FLX4", {{0, 7, 64}});
  unplug("DDJ-FLX4");
  flx->scan();
  EXPECT_FALSE(flx->eq[0]);
  plug("DDJ-FLX4");
  flx->scan();
  changes.clear();
  cc(*flx, "DDJ-FLX4", {{0, 39, 0}});  // 8192/16383 = 0.50003
  EXPECT_FALSE(flx->eq[0]);
  EXPECT_TRUE(changes.empty());
}

TEST_F(EqTest, ConnectionsFollowTheSources) {
  auto w = make();
  plug("DDJ-FLX4 A");
  plug("Launchpad");
  plug("MAROVEK WiFi");
  w->scan();
  EXPECT_EQ(lines, (std::vector<std::string>{"EQ: слушаю «DDJ-FLX4 A»"}));
  EXPECT_EQ(w->conn.size(), 1u);
  w->scan();
  EXPECT_EQ(lines.size(), 1u);       // nothing new
  cc(*w, "Launchpad", {{0, 7, 1}});  // not connected: dropped
  EXPECT_TRUE(changes.empty());

  plug("DDJ-400 B");
  w->scan();
  EXPECT_EQ(lines.back(), "EQ: слушаю «DDJ-400 B»");
  cc(*w, "DDJ-FLX4 A", {{0, 7, 0}, {1, 15, 0}});
  changes.clear();
  // One of two sources goes: the rows stay.
  unplug("DDJ-FLX4 A");
  w->scan();
  EXPECT_EQ(lines.back(), "EQ: «DDJ-FLX4 A» больше не слушаю");
  EXPECT_TRUE(w->eq[0] && w->eq[1]);
  EXPECT_TRUE(changes.empty());
  // The last one goes: every present row is cleared and reported.
  unplug("DDJ-400 B");
  w->scan();
  EXPECT_EQ(lines.back(), "EQ: «DDJ-400 B» больше не слушаю");
  EXPECT_FALSE(w->eq[0] || w->eq[1] || w->eq[2] || w->eq[3]);
  EXPECT_EQ(changes, (std::vector<int>{0, 1}));
  EXPECT_TRUE(w->conn.empty());
  EXPECT_EQ(w->status()["eq"]->text(), "[null,null,null,null]");
}

// Learning: the watcher learns the knob once four messages with three values came.
class EqLearn : public EqTest {
 protected:
  void SetUp() override {
    EqTest::SetUp();
    w = listening("S");
    plug("DDJ-FLX4");
    w->scan();
    lines.clear();
  }
  VirtualClock clock;
  std::shared_ptr<EqWatch> w;
};

TEST_F(EqLearn, KnobIsLearnedOnTheFourthMessage) {
  w->startLearn("S", 2, 2);
  EXPECT_EQ(lines, (std::vector<std::string>{"EQ: слушаю «S»"}));  // connected for the session
  lines.clear();
  EXPECT_EQ(w->status()["learning"]->text(), R"({"source":"S","deck":2,"band":2})");
  cc(*w, "S", {{2, 50, 10}, {2, 50, 11}, {2, 50, 12}});
  EXPECT_TRUE(w->learning);
  cc(*w, "S", {{2, 50, 13}});
  EXPECT_FALSE(w->learning);
  EXPECT_EQ(lines, (std::vector<std::string>{"EQ Learn: «S» дека 3 верха = канал 3 CC 50"}));
  EXPECT_EQ(readFile(EqWatch::FILE()),
            R"({"S":{"w":false,"d":[null,null,[[-1,-1],[-1,-1],[2,50]]]}})");
  // The learned knob now moves deck index 2's high band.
  cc(*w, "S", {{2, 50, 0}});
  EXPECT_EQ(w->eq[2], (Row{0.5, 0.5, 0}));
  EXPECT_EQ(w->status()["learned"]->text(), R"(["S"])");
}

TEST_F(EqLearn, WideKnobAndButtonsAndClamps) {
  struct Case {
    int deck, band;
    std::vector<std::array<int, 3>> messages;
    std::string line;  // "" when nothing is learned
  };
  const std::vector<Case> cases = {
      // CC 18 and its low half 50: the knob is CC 18, 14-bit.
      {0,
       1,
       {{0, 18, 5}, {0, 50, 10}, {0, 50, 11}, {0, 50, 12}, {0, 50, 13}},
       "EQ Learn: «S» дека 1 середина = канал 1 CC 18 (14 бит)"},
      // The high half reaching the count first is learned the same way.
      {0,
       0,
       {{0, 50, 1}, {0, 18, 5}, {0, 18, 6}, {0, 18, 7}, {0, 18, 8}},
       "EQ Learn: «S» дека 1 низы = канал 1 CC 18 (14 бит)"},
      // A button sends two values only, however often.
      {1, 1, {{0, 60, 0}, {0, 60, 127}, {0, 60, 0}, {0, 60, 127}, {0, 60, 0}, {0, 60, 127}}, ""},
      // Deck 7 and band -1 are deck index 3 and band 0.
      {7,
       -1,
       {{15, 100, 1}, {15, 100, 2}, {15, 100, 3}, {15, 100, 4}},
       "EQ Learn: «S» дека 4 низы = канал 16 CC 100"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(EqWatch::FILE());
    w->learned.clear();
    w->startLearn("S", c.deck, c.band);
    lines.clear();
    cc(*w, "S", c.messages);
    EXPECT_EQ(lines, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line})
        << c.deck << " " << c.band;
    EXPECT_EQ(w->learning.has_value(), c.line.empty());
  }
  EXPECT_EQ(w->learned["S"].decks.size(), 4u);
  EXPECT_FALSE(w->learned["S"].decks[0]);
}

TEST_F(EqLearn, SessionTimesOutOnlyWhenItsSourceSpeaks) {
  w->startLearn("S", 0, 0);
  lines.clear();
  clock.advance(30000ms);
  cc(*w, "S", {{0, 1, 1}});  // 30.000 s: still on
  EXPECT_TRUE(w->learning);
  clock.advance(1ms);
  cc(*w, "DDJ-FLX4", {{0, 7, 1}});  // another source: no time-out
  EXPECT_TRUE(w->learning);
  cc(*w, "S", {{0, 1, 2}});
  EXPECT_FALSE(w->learning);
  EXPECT_EQ(lines, (std::vector<std::string>{"EQ Learn: время вышло"}));

  // A silent session stays, an hour later too.
  w->startLearn("S", 0, 0);
  clock.advance(3600s);
  EXPECT_NE(w->status()["learning"]->text(), "null");
  w->startLearn(std::nullopt, 0, 0);  // ended without a line of its own
  EXPECT_EQ(w->status()["learning"]->text(), "null");
  EXPECT_EQ(lines, (std::vector<std::string>{"EQ Learn: время вышло", "EQ: «S» больше не слушаю"}));
}

TEST_F(EqLearn, LearningSourceMovesNothingOthersStillDo) {
  // A source that no map covers is connected at once for its session.
  plug("Unknown Box");
  w->startLearn("Unknown Box", 1, 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"EQ: слушаю «Unknown Box»"}));
  w->startLearn("DDJ-FLX4", 0, 0);
  EXPECT_EQ(lines.back(), "EQ: «Unknown Box» больше не слушаю");
  cc(*w, "DDJ-FLX4", {{0, 15, 0}, {0, 15, 1}});
  EXPECT_FALSE(w->eq[0]);
  w->learned["S"] = {"S", false, {EqWatch::Entry{EqWatch::Band{0, 1}}}, std::nullopt};
  w->scan();
  cc(*w, "S", {{0, 1, 0}});
  EXPECT_EQ(w->eq[0], (Row{0, 0.5, 0.5}));
}

TEST_F(EqLearn, LearnedMapHidesTheBuiltInRow) {
  w->startLearn("DDJ-FLX4", 1, 1);
  cc(*w, "DDJ-FLX4", {{5, 70, 1}, {5, 70, 2}, {5, 70, 3}, {5, 70, 4}});
  ASSERT_FALSE(w->learning);
  // Later messages of the same list already use the new map.
  cc(*w, "DDJ-FLX4", {{0, 7, 0}, {5, 70, 127}});
  EXPECT_FALSE(w->eq[0]);
  EXPECT_EQ(w->eq[1], (Row{0.5, 1, 0.5}));
  auto status = w->status();
  EXPECT_EQ((*status["sources"]->array())[1].text(), R"({"name":"DDJ-FLX4","profile":"learned"})");

  // Forgetting brings the row back; forgetting an unknown name still saves and rescans.
  w->forget("DDJ-FLX4");
  EXPECT_EQ(readFile(EqWatch::FILE()), "{}");
  EXPECT_EQ(profileName(*w, "DDJ-FLX4"), "DDJ-FLX4");
  std::filesystem::remove(EqWatch::FILE());
  present.clear();
  w->forget("nobody");
  EXPECT_EQ(readFile(EqWatch::FILE()), "{}");
  EXPECT_TRUE(w->conn.empty());
  EXPECT_EQ(lines.back(), "EQ: «DDJ-FLX4» больше не слушаю");
}

TEST_F(EqTest, ReadsLearnedMapsAsTheFileSays) {
  struct Case {
    std::string file;
    std::string learned;  // learnedText of what was read
  };
  const std::vector<Case> cases = {
      {R"({"A":{"w":true,"d":[[[0,1],[0,2],[0,3]]]}})",
       R"({"A":{"w":true,"d":[[[0,1],[0,2],[0,3]]]}})"},
      // An entry of two bands is absent; a band [3] is unlearned.
      {R"({"A":{"w":false,"d":[[[0,1],[0,2]],[[3],[1,2,3],[4,5]]]}})",
       R"({"A":{"w":false,"d":[null,[[-1,-1],[-1,-1],[4,5]]]}})"},
      // "w" must be the value true; of repeated keys the JSON reader keeps the last.
      {R"({"A":{"w":1,"d":[]},"B":{"w":true,"w":false,"d":5,"d":[null]}})",
       R"({"A":{"w":false,"d":[]},"B":{"w":false,"d":[null]}})"},
      // Numbers: fractions cut toward zero; what is no number, not finite or beyond 64 bits
      // reads as -1.
      {R"({"A":{"d":[[[2.9,-0.5],["1",null],[1e400,1e30]]]}})",
       R"({"A":{"w":false,"d":[[[2,0],[-1,-1],[-1,-1]]]}})"},
      // Members that are no object are skipped; a later duplicate replaces.
      {R"({"A":1,"B":[],"C":{},"C":{"w":true}})", R"({"C":{"w":true,"d":[]}})"},
      {"[1,2]", "{}"},
      {"{", "{}"},
      {"", "{}"},
  };
  for (const auto& c : cases) {
    writeFile(EqWatch::FILE(), c.file);
    lines.clear();
    auto w = make();
    EXPECT_EQ(EqWatch::learnedText(w->learned), c.learned) << c.file;
    EXPECT_TRUE(lines.empty());
  }
  std::filesystem::remove(EqWatch::FILE());
  EXPECT_TRUE(make()->learned.empty());
}

TEST_F(EqTest, StatusListsSourcesMapsSessionAndRows) {
  plug("MAROVEK Bridge");
  plug("");
  plug("DDJ-FLX4");
  plug("Mystery");
  plug("Zed");
  auto w = make();
  w->learned["Zed"] = {"Zed", false, {}, std::nullopt};
  w->learned["Alpha"] = {"Alpha", false, {}, std::nullopt};
  w->scan();
  w->startLearn("Mystery", 1, 2);
  cc(*w, "DDJ-FLX4", {{1, 7, 127}});
  EXPECT_EQ(
      w->status().text(),
      R"({"sources":[{"name":"DDJ-FLX4","profile":"DDJ-FLX4"},{"name":"Mystery","profile":null},)"
      R"({"name":"Zed","profile":"learned"}],"learned":["Alpha","Zed"],)"
      R"("learning":{"source":"Mystery","deck":1,"band":2},"eq":[null,[0.5,0.5,1],null,null]})");
}

}  // namespace
}  // namespace marovek::test
