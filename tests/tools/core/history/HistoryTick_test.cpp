/*
 * Drives the core's history tick on a virtual clock and checks when a playing deck gets its row in
 * the day's file. Tests set deck fields directly, advance the clock and then look at the rows, the
 * log lines and the decks reported through playedTick. The tick comes every five seconds, and the
 * third one counted for a loaded track adds the row.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "platform/TimerSource.h"
#include "platform/VirtualClock.h"
#include "tests/tools/core/history/HistoryTestUtil.h"
#include "tools/core/Core.h"
#include "tools/core/HistoryRoutes.h"
#include "tools/core/host/History.h"

namespace marovek::test {
namespace {

using namespace std::chrono_literals;

class HistoryTick : public ::testing::Test {
 protected:
  void SetUp() override {
    core->log = [this](std::string_view l) { logs.emplace_back(l); };
    core->playedTick = [this](int i, Deck&) { played.push_back(i); };
    timer = HistoryRoutes::startTick(*core);
  }
  Deck& deck(int i) { return *core->decks[static_cast<size_t>(i)]; }
  // Puts a track on the deck without going through deckChange, so the count and the done mark are
  // reset by hand. The artist must stay A, because added() looks for it in the log lines.
  void load(int i, const std::string& file) {
    deck(i).file = file;
    deck(i).title = "T " + file;
    deck(i).artist = "A";
    deck(i).histSecs = 0;
    deck(i).histDone = false;
  }
  // How many rows today's file has, and how many history lines were logged.
  size_t rows() { return History::read(History::day()).size(); }
  size_t added() {
    size_t n = 0;
    for (const auto& l : logs) n += l.rfind("история: A — ", 0) == 0;
    return n;
  }

  // Comes before the clock, whose start is worked out in this zone.
  Zone zone{"UTC"};
  TempHistory home;
  VirtualClock clock{localMs(2024, 3, 9, 22, 0, 0)};
  std::shared_ptr<Core> core = Core::create("test", false, false);
  std::shared_ptr<TimerSource> timer;
  std::vector<std::string> logs;
  std::vector<int> played;
};

TEST_F(HistoryTick, AddedOnTheThirdCountedTickOncePerLoad) {
  load(0, "/m/a.mp3");
  deck(0).play = 1;
  clock.advance(10s);
  EXPECT_EQ(added(), 0u);
  EXPECT_EQ(played, (std::vector<int>{0, 0}));
  clock.advance(5s);
  EXPECT_EQ(added(), 1u);
  EXPECT_EQ(rows(), 1u);
  EXPECT_EQ(History::read(History::day()).get(0, "File"), "/m/a.mp3");
  EXPECT_EQ(History::read(History::day()).get(0, "Time"), "22:00:15");

  clock.advance(60s);  // keeps playing: no second row, played marks every 5 s
  EXPECT_EQ(rows(), 1u);
  // 75 seconds of play at one mark per five seconds.
  EXPECT_EQ(played.size(), 15u);
}

TEST_F(HistoryTick, PausesDoNotResetTheCount) {
  load(1, "/m/b.mp3");
  deck(1).play = 1;
  clock.advance(10s);
  deck(1).play = 0;
  // Six ticks pass while paused, and they neither count nor mark the deck as played.
  clock.advance(30s);
  EXPECT_EQ(added(), 0u);
  EXPECT_EQ(played.size(), 2u);
  deck(1).play = NAN;  // not a number counts as playing
  clock.advance(5s);
  EXPECT_EQ(added(), 1u);
  EXPECT_EQ(History::read(History::day()).get(0, "Deck"), "2");
}

TEST_F(HistoryTick, NoFileNeverCounts) {
  deck(2).play = 1;
  clock.advance(60s);
  EXPECT_EQ(added(), 0u);
  EXPECT_TRUE(played.empty());
  EXPECT_FALSE(std::filesystem::exists(History::DIR()));
}

// A track change through the core resets the count, so the next track is added in its turn.
TEST_F(HistoryTick, NewLoadCountsFromZero) {
  load(0, "/m/a.mp3");
  deck(0).play = 1;
  clock.advance(20s);
  EXPECT_EQ(added(), 1u);
  Track next;
  next.title = "T /m/c.mp3";
  next.artist = "A";
  next.filePath = "m/c.mp3";
  // Decks are numbered from 1 here, so this loads deck(0). The path comes without its leading
  // slash, and the row has it.
  core->deckChange(1, next);
  EXPECT_EQ(deck(0).histSecs, 0);
  clock.advance(10s);
  EXPECT_EQ(added(), 1u);
  // The third tick since the change, after two in the ten seconds before.
  clock.advance(5s);
  EXPECT_EQ(added(), 2u);
  EXPECT_EQ(History::read(History::day()).get(1, "File"), "/m/c.mp3");
}

}  // namespace
}  // namespace marovek::test
