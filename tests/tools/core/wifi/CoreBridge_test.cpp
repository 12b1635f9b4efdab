/*
 * Feeds a Core the parsed JSON messages of its bridge and checks what follows: bytes for the
 * phone, decks marked dirty, controller lists, learned events and log lines. Most tests call
 * bridgeMessage directly and look at the result at once. Two go further: one starts a recorded
 * child process to see what the core tells the bridge, the other polls a temporary device tree.
 * The poll needs two steps in order: advancing the virtual clock makes the timer due, then running
 * the main queue lets the result arrive.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "platform/Queue.h"
#include "platform/TimerSource.h"
#include "platform/VirtualClock.h"
#include "tests/JsText.h"
#include "tests/tools/core/wifi/FakeChildren.h"
#include "tools/core/Core.h"
#include "tools/core/Wifi.h"
#include "tools/core/process/Child.h"

namespace marovek {
namespace {

using test::parseJs;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A core without its start-up wiring: the hardware flags read the controller names the way
// the wiring's do, and the phone output is captured.
class CoreBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    core = Core::create("test", false, false);
    core->log = [this](std::string_view l) { logs.emplace_back(l); };
    // The callbacks are kept by the core itself, so they hold a plain pointer: a shared_ptr here
    // would make the core own itself and never be freed. The names are looked up at each call, so
    // a flag follows the lists as they change.
    auto any = [c = core.get()](const std::regex& re) { return c->ctl->any(re); };
    core->fourDeckHw = [any] { return any(Controllers::FOUR_DECK_HW()); };
    core->fxOnHardware = [any] { return any(Controllers::FX_HW()); };
    core->hwMixer = [any] { return any(Controllers::HW_MIXER()); };
    core->phone->setOutputs(
        {[this](std::span<const uint8_t> b) { sent.emplace_back(b.begin(), b.end()); }});
    // Only what the test does marks decks.
    core->pulse->cancel();
    cleanDecks();
  }
  void cleanDecks() {
    for (int d = 0; d < DECKS; ++d) core->phone->clean(d);
  }
  // The tests expect either 0 or DECKS: a changed flag concerns all decks, not one of them.
  int dirtyDecks() const {
    int n = 0;
    for (int d = 0; d < DECKS; ++d) n += core->phone->isDirty(d);
    return n;
  }

  // Declared before `core`, so it exists when SetUp creates the core and goes only after the
  // fixture has let go of it.
  VirtualClock clock;
  std::shared_ptr<Core> core;
  std::vector<std::string> logs;
  std::vector<std::vector<uint8_t>> sent;
};

// The byte is the step plus one, held within 0 to 127: -1 gives 0, 125 gives 126, and everything
// from 126 up gives 127. A fraction is cut before the one is added, so 2.7 gives 3. A step that is
// not a number sends nothing.
TEST_F(CoreBridge, StepIsSentAsASevenBitPlayheadByte) {
  struct Case {
    std::string step;
    int byte;  // -1: nothing is sent
  };
  const std::vector<Case> cases = {
      {"-1", 0},    {"0", 1},   {"125", 126}, {"126", 127},  {"246", 127}, {"254", 127},
      {"300", 127}, {"-50", 0}, {"2.7", 3},   {"\"3\"", -1}, {"null", -1},
  };
  for (const auto& c : cases) {
    sent.clear();
    core->bridgeMessage(parseJs(R"({"step":)" + c.step + "}"));
    if (c.byte < 0) {
      EXPECT_TRUE(sent.empty()) << c.step;
      continue;
    }
    ASSERT_EQ(sent.size(), 1u) << c.step;
    const auto& m = sent[0];
    ASSERT_EQ(m.size(), 6u) << c.step;
    EXPECT_EQ((std::vector<uint8_t>(m.begin(), m.begin() + 4)),
              (std::vector<uint8_t>{0x7D, 'K', 'Q', 0x03}));
    EXPECT_EQ(m[4], c.byte) << c.step;
    // The last byte is only held to seven bits, as SysEx data must be; its value is left open
    // here.
    EXPECT_LT(m[5], 0x80);
  }
}

TEST_F(CoreBridge, InputsMarkDecksOnlyWhenAFlagChanges) {
  struct Step {
    std::string inputs;
    int dirty;
    std::string names;  // Controllers.inputs afterwards
  };
  // The steps build on each other, each starting from the names the one before left. The mixer's
  // name turns a flag on and marks the decks; "Keys" changes the list but no flag, so they stay
  // clean; the empty list turns the flag off and marks them again.
  const std::vector<Step> steps = {
      {R"(["APC mini mk2"])", 0, "APC mini mk2,"},
      {R"(["APC mini mk2"])", 0, "APC mini mk2,"},
      {R"(["APC mini mk2","Pioneer DJM-450"])", DECKS, "APC mini mk2,Pioneer DJM-450,"},
      {R"(["APC mini mk2","Pioneer DJM-450","Keys"])", 0, "APC mini mk2,Pioneer DJM-450,Keys,"},
      {R"(["APC", 3])", 0, "APC mini mk2,Pioneer DJM-450,Keys,"},  // not all texts: ignored
      {R"("Rane FOUR")", 0, "APC mini mk2,Pioneer DJM-450,Keys,"},
      {R"([])", DECKS, ""},
  };
  for (const auto& s : steps) {
    cleanDecks();
    core->bridgeMessage(parseJs(R"({"inputs":)" + s.inputs + "}"));
    EXPECT_EQ(dirtyDecks(), s.dirty) << s.inputs;
    std::string names;
    for (const auto& n : core->ctl->inputs) names += n + ",";
    EXPECT_EQ(names, s.names) << s.inputs;
  }
  EXPECT_TRUE(logs.empty());
  // Unlike `inputs`, `pads` keeps entries that are not texts: all three are counted. One message
  // may carry both lists.
  core->bridgeMessage(parseJs(R"({"pads":["APC",1,null],"inputs":["Rane FOUR MIDI"]})"));
  EXPECT_EQ(core->ctl->pads.size(), 3u);
  EXPECT_TRUE(core->fourDeckHw());
}

TEST_F(CoreBridge, LearnedEventsBelongToTheControllerBeingLearned) {
  core->bridgeMessage(parseJs(R"({"learn":[null,[144,1,127]]})"));  // nobody learns: both absent
  // A null name matches the absent name of the learner, so this event is kept until setLearn
  // clears it below.
  EXPECT_EQ(core->ctl->learn.events.size(), 1u);

  core->setLearn("APC");
  EXPECT_EQ(logs.back(), "Learn: слушаю «APC»");
  EXPECT_TRUE(core->ctl->learn.events.empty());
  for (int i = 0; i < 201; ++i)
    core->bridgeMessage(parseJs(R"({"learn":["APC",[144,)" + std::to_string(i) + ",127]]}"));
  core->bridgeMessage(parseJs(R"({"learn":["Other",[144,1,127]]})"));
  core->bridgeMessage(parseJs(R"({"learn":[5,[144,1,127]]})"));
  core->bridgeMessage(parseJs(R"({"learn":["APC"]})"));
  auto& learn = core->ctl->learn;
  // Of 201 events the newest 200 stay. Numbers start at 1, so the dropped one is number 1 (note 0)
  // and the front is number 2 (note 1). The three messages after the loop have another name, no
  // text as name, or no event: they take no number, and seq stays 201.
  ASSERT_EQ(learn.events.size(), 200u);
  EXPECT_EQ(learn.events.front().i, 2);
  EXPECT_EQ(learn.events.front().m.text(), "[144,1,127]");
  EXPECT_EQ(learn.events.back().i, 201);
  EXPECT_EQ(learn.seq, 201);

  // The same name again only refreshes the time; another one starts afresh.
  clock.advance(5s);
  // Still the time from before the clock moved, so a greater value afterwards can only come from
  // the repeated setLearn.
  double before = learn.at;
  size_t logged = logs.size();
  core->setLearn("APC");
  EXPECT_EQ(learn.events.size(), 200u);
  EXPECT_GT(learn.at, before);
  EXPECT_EQ(logs.size(), logged);
  core->setLearn(std::nullopt);
  EXPECT_TRUE(learn.events.empty());
  EXPECT_EQ(learn.seq, 0);
  EXPECT_FALSE(learn.name);
  EXPECT_EQ(logs.size(), logged);
}

TEST_F(CoreBridge, LearningChangesReachTheBridge) {
  test::FakeChildren kids;
  core->wifi = std::make_shared<Wifi>();
  core->wifi->bridgePath = kids.wrapper("bridge");
  core->wifi->runBridge();
  core->setLearn(std::nullopt);  // nobody was learning: nothing to tell
  core->setLearn("APC");
  core->setLearn("APC");
  core->setLearn(std::nullopt);
  // Four lines are two that come before any change of learning, which are not compared, and two
  // from the four setLearn calls: the first call and the repeated "APC" change nothing and write
  // nothing.
  ASSERT_TRUE(Queue::runMainUntil([&] { return kids.record("bridge", 1).size() >= 4; }, 10s));
  Queue::runMainFor(200ms);  // room for a line too many
  auto r = kids.record("bridge", 1);
  EXPECT_EQ(std::vector<std::string>(r.begin() + 2, r.end()),
            (std::vector<std::string>{R"({"learn":"APC"})", R"({"learn":null})"}));
  core->wifi->stop();
  // The child is given time to go while `kids` still exists; `core` belongs to the fixture and
  // outlives it.
  Queue::runMainUntil([&] { return !core->wifi->bridge()->connected(); }, 5s);
}

TEST_F(CoreBridge, UsbPollEveryThreeSecondsLogsOnlyFlagChanges) {
  // mkdtemp writes the final name into this array, so it cannot be a string literal.
  char tmpl[] = "/tmp/marovek-usbpoll-XXXXXX";
  std::string root = ::mkdtemp(tmpl);
  auto device = [&](const std::string& dir, const std::string& product) {
    fs::create_directories(root + "/" + dir);
    std::ofstream(root + "/" + dir + "/product") << product << "\n";
    // Only devices with ids count (Apple's and vendor 0 never do).
    std::ofstream(root + "/" + dir + "/idVendor") << "2b73\n";
    std::ofstream(root + "/" + dir + "/idProduct") << "0011\n";
  };
  auto usb = [&] {
    std::string s;
    for (const auto& n : core->ctl->usb) s += n + ",";
    return s;
  };
  core->startHwPoll(root);
  // Makes the first poll due. The next comes three seconds later: after 2900 ms more the new
  // device is still unseen, and the last 100 ms bring the poll that finds it.
  clock.advance(1ms);
  Queue::runMainFor(100ms);
  EXPECT_EQ(usb(), "");
  EXPECT_TRUE(logs.empty());

  device("1-1", "DJM-900NXS2");
  clock.advance(2900ms);
  Queue::runMainFor(100ms);
  EXPECT_EQ(usb(), "");  // not polled again yet
  clock.advance(100ms);
  ASSERT_TRUE(Queue::runMainUntil([&] { return !usb().empty(); }, 5s));
  EXPECT_EQ(usb(), "DJM-900NXS2,");
  EXPECT_EQ(logs,
            std::vector<std::string>{"USB: DJM-900NXS2 — 4 деки: true, микшер на железе: true"});
  EXPECT_EQ(dirtyDecks(), DECKS);

  // A second device changes the list but neither flag, so there is no new log line and no deck is
  // marked.
  cleanDecks();
  device("1-2", "Keyboard");
  clock.advance(3s);
  ASSERT_TRUE(Queue::runMainUntil([&] { return usb() == "DJM-900NXS2,Keyboard,"; }, 5s));
  EXPECT_EQ(logs.size(), 1u);
  EXPECT_EQ(dirtyDecks(), 0);

  fs::remove_all(root);  // the listing fails: an empty list
  cleanDecks();
  clock.advance(3s);
  ASSERT_TRUE(Queue::runMainUntil([&] { return usb().empty(); }, 5s));
  // With the list empty both flags fall back, which counts as a change: it is logged with no names
  // and marks all decks.
  EXPECT_EQ(logs.back(), "USB:  — 4 деки: false, микшер на железе: false");
  EXPECT_EQ(dirtyDecks(), DECKS);
  core->hwTimer->cancel();
}

}  // namespace
}  // namespace marovek
