/*
 * Checks how a Lib reads its settings files, tracks which clients are open, marks files as played
 * and picks its first focus. In most tests make() comes first and connects a Lib to core; the test
 * then calls core's closures or the Lib's own methods and moves the clock by hand. Results show up
 * as commands in cmds() and phone messages in msgs. Reading cmds() empties it, so each expectation
 * covers only what was sent since the previous read.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/tools/core/nav/NavTestUtil.h"

namespace marovek::test {
namespace {

using namespace std::chrono_literals;
using Cmds = std::vector<std::string>;

// The test framework builds a new fixture object for each test, so open clients and the clock
// don't carry over. The Lib waits for make(), which lets a test prepare files or ports first.
class LibLife : public ::testing::Test, public NavFixture {};

TEST_F(LibLife, StepGapAndExpandedFromTheSettingsFiles) {
  // Values are held to 15..150: 10 rises to 15 and 500 falls to 150. A numeric string counts as a
  // number, and a missing key or unreadable text gives 30. 1e308 ends at 15, not 150, so a huge
  // number doesn't follow the upper bound.
  struct Case {
    const char* text;
    int gap;
  } cases[] = {{R"({"gap":10})", 15},   {R"({"gap":500})", 150}, {R"({"gap":"40"})", 40},
               {R"({"other":1})", 30},  {"not json", 30},        {R"({"gap":1e308})", 15},
               {R"({"gap":-1e308})", 15}};
  for (const auto& c : cases) {
    // Written before the Lib is built, because the gap is expected right after construction.
    home.write("support/library-step.json", c.text);
    Lib l(*core);
    EXPECT_EQ(l.stepGap, c.gap) << c.text;
  }
  // The 7 is dropped without losing its neighbours, and "%%" stays as written.
  home.write("support/library-expanded.json", R"(["a%%b", 7, "c"])");
  EXPECT_EQ(Lib(*core).expanded, (std::vector<std::string>{"a%%b", "c"}));
  home.write("support/library-expanded.json", R"({"a":1})");
  EXPECT_TRUE(Lib(*core).expanded.empty());
}

TEST_F(LibLife, InstallsItsClosuresAndLeavesTheOthersToTheirFallbacks) {
  make();
  EXPECT_TRUE(core->libOpen);
  EXPECT_TRUE(core->playedTick);
  EXPECT_TRUE(core->libTab && core->libSearch && core->libPrep && core->libPrepareTab);
  EXPECT_TRUE(core->libGoto && core->libGotoCrate && core->libPrepare && core->libToggleCrate);
  core->libOpen("usb", true);
  EXPECT_EQ(lib->open.count("usb"), 1u);
}

TEST_F(LibLife, KeepAliveRunsExactlyWhileClientsExist) {
  make();
  lib->setOpen("usb", true);
  EXPECT_EQ(cmds(), Cmds{"ka"});
  msgs.clear();
  lib->setOpen("phone-2", true);
  EXPECT_EQ(cmds(), Cmds{"ka"});
  clock.advance(5s);
  EXPECT_EQ(cmds(), Cmds{"ka"});
  // A refresh: no messages, no new keep-alive.
  msgs.clear();
  lib->setOpen("usb", true);
  EXPECT_TRUE(cmds().empty());
  EXPECT_TRUE(msgs.empty());
  // One leaves: "ka" at once, no "quit", no phone messages.
  lib->setOpen("phone-2", false);
  EXPECT_EQ(cmds(), Cmds{"ka"});
  EXPECT_TRUE(msgs.empty());
  // A departure of a sender that was never open restarts the keep-alive as well.
  lib->setOpen("stranger", false);
  EXPECT_EQ(cmds(), Cmds{"ka"});
  clock.advance(2s);
  lib->setOpen("usb", true);  // refresh keeps it alive
  // Two plus three seconds complete the five-second period begun by the stranger's departure. Had
  // the refresh restarted it, nothing would be due until second seven.
  clock.advance(3s);
  EXPECT_EQ(cmds(), Cmds{"ka"});
  // The last leaves: "quit", and the keep-alive stops.
  lib->setOpen("usb", false);
  EXPECT_EQ(cmds(), Cmds{"quit"});
  clock.advance(20s);
  EXPECT_TRUE(cmds().empty());
}

TEST_F(LibLife, ASilentPhoneIsDroppedFifteenToTwentySecondsAfterItsLastRefresh) {
  make();
  clock.advance(2s);  // off the expiry grid
  lib->setOpen("usb", true);
  // Discards the "ka" sent on opening.
  cmds();
  clock.advance(14s);
  EXPECT_EQ(lib->open.count("usb"), 1u);
  clock.advance(6s);
  EXPECT_TRUE(lib->open.empty());
  auto c = cmds();
  ASSERT_FALSE(c.empty());
  // Only the last command is compared, since keep-alives may precede it during the 20 seconds.
  EXPECT_EQ(c.back(), "quit");
}

TEST_F(LibLife, TakenPortIsLoggedAndCommandsStillGoOut) {
  // The port must be taken before make() for the Lib to find it busy.
  int holder = loopbackUdp(Lib::PORT_IN);
  ASSERT_GE(holder, 0);
  make();
  EXPECT_TRUE(logged("LIBRARY UDP: порт 47404 занят"));
  lib->setOpen("usb", true);
  EXPECT_EQ(cmds(), Cmds{"ka"});
  ::close(holder);
}

TEST_F(LibLife, PlayedAfterFifteenSecondsOfPlayPerFile) {
  make();
  // Set directly rather than through setOpen, so no opening messages reach msgs.
  lib->open["usb"] = nowMs();
  lib->crate = Lib::OpenCrate{"c", "C", false, false, {}};
  Library::Track t;
  t.n = 4;
  t.path = "/m/a.mp3";
  lib->crate->tracks.push_back(t);
  Deck d;
  d.file = "/m/a.mp3";
  core->playedTick(0, d);
  core->playedTick(0, d);
  EXPECT_TRUE(msgs.empty());
  // Three ticks make the fifteen seconds, five each.
  core->playedTick(0, d);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].text(), R"({"k":"played","n":4})");
  core->playedTick(0, d);
  EXPECT_EQ(msgs.size(), 1u);
  // Another file played while another list is open: marked, no message.
  d.file = "/m/b.mp3";
  for (int i = 0; i < 3; ++i) core->playedTick(0, d);
  EXPECT_EQ(lib->played.count("/m/b.mp3"), 1u);
  EXPECT_EQ(msgs.size(), 1u);
}

TEST_F(LibLife, FocusIsSentOnceAndRememberedPerSeratoLaunch) {
  make();
  const double start = nowMs() - 20 * 60000.0;
  lib->process = [start] { return SeratoHost::Proc{4242, start}; };
  JS t("t"), empty("");
  lib->setFocus(&t);
  lib->setFocus(&t);
  lib->setFocus(&empty);
  lib->setFocus(nullptr);
  EXPECT_EQ(kinds(), Cmds{"focus"});
  // A new navigator finds the focus of this launch.
  auto other = std::make_shared<Lib>(*core);
  other->process = lib->process;
  other->initialFocus();
  EXPECT_EQ(other->focus, "t");
  EXPECT_TRUE(logged("LIBRARY: фокус — запомненный для этого запуска Serato: треки"));
  // Another launch of Serato: the file does not apply; started 20 minutes ago, no guess.
  auto third = std::make_shared<Lib>(*core);
  // Only the process number differs from the remembered launch; the start time is the same.
  third->process = [start] { return SeratoHost::Proc{4243, start}; };
  third->initialFocus();
  EXPECT_EQ(third->focus, "");
  // Started 10 minutes ago: the track list.
  auto fourth = std::make_shared<Lib>(*core);
  const double recent = nowMs() - 10 * 60000.0;
  fourth->process = [recent] { return SeratoHost::Proc{4244, recent}; };
  fourth->initialFocus();
  EXPECT_EQ(fourth->focus, "t");
  EXPECT_TRUE(logged("LIBRARY: фокус — как после запуска Serato: треки"));
}

TEST_F(LibLife, DebugStateWithoutDatabase) {
  make();
  lib->setOpen("usb", true);
  // The whole text is compared, so key order matters too.
  EXPECT_EQ(lib->debugState().text(),
            R"({"open":["usb"],"db":false,"sdbVer":-1,"verNow":-2,"ctx":-1,"container":-1,)"
            R"("sel":-1,"crate":"","cur":-1,"focus":"","activeNow":-1,"prepIdx":-1,)"
            R"("prepOpen":false})");
}

}  // namespace
}  // namespace marovek::test
