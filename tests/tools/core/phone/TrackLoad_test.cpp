/*
 * Checks what a track change does to a deck, with ScriptedMedia installed so that tag reads and
 * waveform builds can be held back. deckChange resets the deck at once; file data and then the
 * waveform arrive through the main queue, which the test has to serve with waitLog or runMainFor.
 * The time-out follows the virtual clock instead, so it fires when the test advances that clock.
 * deckChange counts decks from 1, core->decks from 0.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/Queue.h"
#include "platform/VirtualClock.h"
#include "tests/tools/core/phone/ScriptedMedia.h"
#include "tools/core/Core.h"

namespace marovek {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Bytes = PhoneMessage::Bytes;
using test::ScriptedMedia;

const char* const TIMEOUT_LINE = "дека 1: не прочитал теги (таймаут 3 с — нет доступа к папке?)";

Track track(std::string path, std::string title = "Title", std::string artist = "Artist") {
  return Track{std::move(title), std::move(artist), std::move(path), true};
}

// File data with hot cues in the given slots (colour = slot, position = slot × 1000 ms).
Media::FileData withCues(std::initializer_list<int> slots) {
  Media::FileData d;
  for (int s : slots) d.cues.push_back(Cue{s, s * 1000, {s, s, s}});
  return d;
}

class TrackLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    Media::install(media);
    core->log = [this](std::string_view t) { logs.emplace_back(t); };
    core->phone->setOutputs(
        {[this](std::span<const uint8_t> b) { sent.emplace_back(b.begin(), b.end()); }});
    core->phone->dump = [this](std::string_view t) { dumped.emplace_back(t); };
  }
  // Held reads wait inside the media until release, so they are let go before the media is taken
  // out.
  void TearDown() override {
    media->release();
    Media::install(nullptr);
  }

  // Serves the main queue until the log holds the line.
  bool waitLog(const std::string& line) {
    // The virtual clock stands still while the queue is served, which is why the expected log
    // lines say 0 мс.
    return Queue::runMainUntil([&] { return has(line); }, 10s);
  }
  bool has(const std::string& line) const {
    return std::find(logs.begin(), logs.end(), line) != logs.end();
  }
  size_t count(std::string_view part) const {
    return std::count_if(logs.begin(), logs.end(),
                         [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  Deck& deck(int i) { return *core->decks[i]; }

  VirtualClock clock{1'700'000'000'000.0};
  std::shared_ptr<ScriptedMedia> media = std::make_shared<ScriptedMedia>();
  std::shared_ptr<Core> core = Core::create("test", false, true);
  std::vector<std::string> logs;
  std::vector<Bytes> sent;
  std::vector<std::string> dumped;
};

TEST_F(TrackLoad, EjectClearsTheWaveformAtOnceAndReadsNothing) {
  for (const std::optional<Track>& t : {std::optional<Track>(), std::optional(track(""))}) {
    deck(1).file = "/old.mp3";
    deck(1).wf = std::make_shared<Wave>();
    // Without this, isDirty below could be answered by an older mark and would prove nothing about
    // the eject.
    core->phone->clean(1);
    logs.clear();
    core->deckChange(2, t);
    EXPECT_EQ(logs, std::vector<std::string>{"дека 2: пусто"});
    EXPECT_FALSE(deck(1).wf);
    EXPECT_EQ(deck(1).file, "");
    EXPECT_TRUE(core->phone->isDirty(1));
  }
  Queue::runMainFor(50ms);
  EXPECT_EQ(media->readsOf(""), 0);
}

TEST_F(TrackLoad, DeckNumbersOutsideTheDecksAreIgnored) {
  for (int n : {0, -1, DECKS + 1}) core->deckChange(n, track("/a.mp3"));
  Queue::runMainFor(50ms);
  EXPECT_TRUE(logs.empty());
  EXPECT_EQ(media->readsOf("/a.mp3"), 0);
}

TEST_F(TrackLoad, ResetKeepsSeratosValuesAndTheOldWaveformUntilTheTags) {
  Deck& d = deck(0);
  d.set[2] = 1;
  d.hasTrack = true;
  d.bpm = 120;
  d.fresh = {2};
  d.trigSec = {{2, 1.0}};
  d.pendingTrig = Deck::Trigger{2, 5};
  d.detect = Detect{};
  d.loopRegion = Deck::Region{1, 2};
  d.histSecs = 40;
  d.histDone = true;
  d.tagKey = "Am";
  d.tagBpm = 128;
  // Also held here, so its address cannot be reused and the later comparison tells the old
  // waveform from a new one.
  auto old = std::make_shared<Wave>();
  d.wf = old;
  // Keeps the deck between the reset and the arrival of the file's data, so that what is cleared
  // at once can be told from what waits.
  media->holdTags("/b.mp3");
  core->deckChange(1, track("/b.mp3"));
  EXPECT_EQ(d.loadedAt, nowMs());
  EXPECT_TRUE(d.fresh.empty() && d.trigSec.empty() && d.cueMs.empty() && d.fileColors.empty());
  EXPECT_FALSE(d.pendingTrig || d.detect || d.loopRegion || d.grid);
  EXPECT_EQ(d.histSecs, 0);
  EXPECT_FALSE(d.histDone);
  EXPECT_EQ(d.tagKey, "");
  EXPECT_EQ(d.tagBpm, 0);
  EXPECT_EQ(d.set[2], 1);
  EXPECT_TRUE(d.hasTrack);
  EXPECT_EQ(d.bpm, 120);
  EXPECT_EQ(d.wf, old);
  media->release();
  ASSERT_TRUE(waitLog("дека 1: цвета из файла для слотов —"));
  EXPECT_NE(d.wf, old);
}

TEST_F(TrackLoad, FileDataFillsTheDeck) {
  for (bool logMode : {true, false}) {
    core->logMode = logMode;
    logs.clear();
    // Slot 9 lies outside the eight slots and is dropped. The tags line still counts it and the
    // repeated slot 2, hence 5 cues, while the colours line names slots 0, 2 and 3 as 1, 3 and 4.
    Media::FileData f = withCues({0, 2, 3, 9});
    f.cues.push_back(Cue{2, 7000, {7, 7, 7}});  // a later cue of the same slot wins
    // Slot 7 is the last one, so the loop in slot 8 is dropped.
    f.loops = {Loop{0, 4000, 8000, "Intro"}, Loop{8, 1, 2, "Past"}, Loop{7, 10, 20, ""}};
    f.grid = Grid{{{0.5, 0, 128}}};
    f.tags.bpm = 127.9;
    f.tags.key = "Am";
    media->files["/music/a.mp3"] = f;
    core->deckChange(1, track("music/a.mp3"));  // read and stored with a leading slash
    ASSERT_TRUE(waitLog("дека 1: цвета из файла для слотов 1, 3, 4"));
    std::vector<std::string> want = {"дека 1: Artist — Title  [/music/a.mp3]"};
    if (logMode) want.push_back("дека 1: теги прочитаны за 0 мс, хоткью в файле: 5");
    want.push_back("дека 1: цвета из файла для слотов 1, 3, 4");
    EXPECT_EQ(logs, want);
    const Deck& d = deck(0);
    EXPECT_EQ(d.file, "/music/a.mp3");
    EXPECT_EQ(d.fileColors, (std::map<int, Rgb>{{0, {0, 0, 0}}, {2, {7, 7, 7}}, {3, {3, 3, 3}}}));
    EXPECT_EQ(d.cueMs, (std::map<int, double>{{0, 0}, {2, 7000}, {3, 3000}}));
    EXPECT_EQ(d.loops, (std::vector<DeckLoop>{{0, 4000, 8000, "Intro"}, {7, 10, 20, ""}}));
    EXPECT_EQ(d.grid, f.grid);
    // The tempo is cut, not rounded: 127.9 gives 127.
    EXPECT_EQ(d.tagBpm, 127);
    EXPECT_EQ(d.tagKey, "Am");
    ASSERT_TRUE(waitLog("дека 1: волна 250 столбиков за 0 мс"));
    ASSERT_TRUE(d.wf);
    EXPECT_EQ(d.wf->id, fileId("/music/a.mp3"));
    EXPECT_EQ(d.wf->rate, 125);
  }
  EXPECT_EQ(media->readsOf("/music/a.mp3"), 2);
  EXPECT_EQ(media->readsOf("music/a.mp3"), 0);
}

TEST_F(TrackLoad, SlowTagsTimeOutAndTheWaveformIsStillBuilt) {
  media->files["/slow.mp3"] = withCues({1});
  media->holdTags("/slow.mp3");
  core->deckChange(1, track("/slow.mp3"));
  // Gives the read time to start and block before the clock moves towards the 3 s limit.
  Queue::runMainFor(20ms);
  clock.advance(2999ms);
  EXPECT_FALSE(has(TIMEOUT_LINE));
  clock.advance(1ms);
  EXPECT_TRUE(has(TIMEOUT_LINE));
  ASSERT_TRUE(waitLog("дека 1: волна 250 столбиков за 0 мс"));
  // The tags arrive at 4 s and change nothing.
  clock.advance(1s);
  media->release();
  Queue::runMainFor(100ms);
  EXPECT_EQ(media->readsOf("/slow.mp3"), 1);
  // The time-out already led to a build, so the late tags must not start a second one.
  EXPECT_EQ(media->buildsOf("/slow.mp3"), 1);
  EXPECT_EQ(count("цвета из файла"), 0u);
  EXPECT_TRUE(deck(0).fileColors.empty());
  EXPECT_TRUE(deck(0).wf);
}

TEST_F(TrackLoad, NewerLoadDropsTheStaleResult) {
  media->files["/a.mp3"] = withCues({0});
  media->files["/b.mp3"] = withCues({1});
  media->holdTags("/a.mp3");
  core->deckChange(1, track("/a.mp3"));
  core->deckChange(1, track("/b.mp3"));
  // The second load finishes while the first still waits for its tags, so a held read does not
  // block a newer one.
  ASSERT_TRUE(waitLog("дека 1: волна 250 столбиков за 0 мс"));
  media->release();
  Queue::runMainFor(100ms);
  EXPECT_EQ(count("цвета из файла"), 1u);
  EXPECT_TRUE(has("дека 1: цвета из файла для слотов 2"));
  // Slot 0 is the cue of /a.mp3, so its colour here would mean the stale tags got in.
  EXPECT_EQ(deck(0).fileColors.count(0), 0u);
  EXPECT_EQ(media->buildsOf("/a.mp3"), 0);
  EXPECT_EQ(deck(0).wf->id, fileId("/b.mp3"));
  // Its time-out finds the load done.
  clock.advance(3s);
  EXPECT_EQ(count("не прочитал"), 0u);
}

TEST_F(TrackLoad, SameFileTwiceIsReadAndBuiltTwice) {
  core->deckChange(3, track("/a.mp3"));
  core->deckChange(3, track("/a.mp3"));
  // Both loads have the same path and neither result is dropped: two reads, two builds and two
  // waveform lines.
  ASSERT_TRUE(Queue::runMainUntil([&] { return count("волна") == 2; }, 10s));
  EXPECT_EQ(media->readsOf("/a.mp3"), 2);
  EXPECT_EQ(media->buildsOf("/a.mp3"), 2);
}

TEST_F(TrackLoad, WaveformOfAnOlderLoadIsDroppedSilently) {
  media->holdWave("/a.mp3");
  core->deckChange(1, track("/a.mp3"));
  // The media counts a build before it waits, so 1 means the build is under way and held when the
  // next load comes.
  ASSERT_TRUE(Queue::runMainUntil([&] { return media->buildsOf("/a.mp3") == 1; }, 10s));
  core->deckChange(1, track("/b.mp3"));
  ASSERT_TRUE(waitLog("дека 1: волна 250 столбиков за 0 мс"));
  media->release();
  Queue::runMainFor(100ms);
  EXPECT_EQ(count("волна"), 1u);
  EXPECT_EQ(deck(0).wf->id, fileId("/b.mp3"));
}

TEST_F(TrackLoad, FailedWaveformIsLoggedAndNothingIsSent) {
  media->errors["/bad.mp3"] = "ffmpeg: exit 1";
  core->deckChange(4, track("/bad.mp3"));
  ASSERT_TRUE(waitLog("дека 4: волна не посчиталась (ffmpeg: exit 1)"));
  EXPECT_FALSE(deck(3).wf);
  // Messages of kind 1 may have gone out, but no other kind.
  EXPECT_TRUE(std::none_of(sent.begin(), sent.end(), [](const Bytes& m) { return m[3] != 1; }));
}

TEST_F(TrackLoad, WaveformMessagesThenADeckStateWithTheirId) {
  media->cols["/a.mp3"] = 1500;
  core->deckChange(2, track("/a.mp3"));
  ASSERT_TRUE(waitLog("дека 2: волна 1500 столбиков за 0 мс"));
  std::vector<int> kinds;
  for (const auto& m : sent) kinds.push_back(m[3]);
  // 1500 columns do not fit one message, so kinds 2 and 11 take two each, with kind 12 between
  // them.
  EXPECT_EQ(kinds, (std::vector<int>{2, 2, 12, 11, 11}));
  const int id = fileId("/a.mp3");
  // The id is split into two 7-bit parts, high part first: 300 would be 2 and 44, since 2 * 128 +
  // 44 = 300.
  for (const auto& m : sent) EXPECT_EQ(m[5] << 7 | m[6], id);
  dumped.clear();
  clock.advance(100ms);
  ASSERT_EQ(dumped.size(), 1u);
  auto v = JS::parse(dumped[0]);
  EXPECT_EQ(jsNum((*v)["d"]), 1);
  EXPECT_EQ(jsNum((*v)["wf"]), id);
}

}  // namespace
}  // namespace marovek
