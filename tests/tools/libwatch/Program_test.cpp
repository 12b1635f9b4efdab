// The command handler, the keep-alive and the click and scroll rules, without a display.
#include "tools/libwatch/Program.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>

#include "platform/Socket.h"
#include "platform/VirtualClock.h"
#include "tests/tools/libwatch/FrameMaker.h"
#include "tests/tools/libwatch/Harness.h"
#include "tools/libwatch/Clicks.h"

namespace marovek {
namespace {

using namespace std::chrono_literals;

TEST(Program, KeepAliveEndsTheWatcherAfter15SilentSeconds) {
  VirtualClock clock;
  test::Harness t;
  Program p(t.st, *t.w);
  int restarts = 0;
  std::optional<int> exited;
  p.restart = [&](std::function<void()> then) {
    ++restarts;
    then();
  };
  p.exit = [&](int s) { exited = s; };
  p.startWatchLoop();
  clock.advance(15s);
  EXPECT_FALSE(exited);
  EXPECT_EQ(restarts, 6);  // at 0, 3, … 15 s
  p.onDatagram("ka");      // at 15 s
  clock.advance(15s);
  EXPECT_FALSE(exited);
  // Exactly 15 s of silence still passes, at 15 s and again at 30 s. The checks come 3 s apart, so
  // the end falls on the next one, 18 s after the "ka".
  clock.advance(3s);
  EXPECT_EQ(exited, 0);
  // Bytes that are not text refresh nothing; "quit" ends at once.
  exited.reset();
  // The whole datagram must equal "quit": blanks around "rows t" are skipped, but a trailing one
  // here makes another command.
  p.onDatagram("quit ");
  EXPECT_FALSE(exited);
  p.onDatagram("quit");
  EXPECT_EQ(exited, 0);
}

TEST(Program, TraceDbAndFocusCommands) {
  test::Harness t;
  Program p(t.st, *t.w);
  p.onDatagram("trace 1000");
  EXPECT_EQ(t.w->traceLeft.load(), 400);
  p.onDatagram("trace 3");
  EXPECT_EQ(t.w->traceLeft.load(), 3);
  p.onDatagram("trace -2");
  EXPECT_LT(t.w->traceLeft.load(), 1);

  test::FrameMaker fm;
  t.w->handle(fm.frame(5, 2, 't'));
  // Waits until the queues have handled the frame and drops its reports, so those checked below
  // come from the commands.
  t.take();
  p.onDatagram("db 1");
  EXPECT_TRUE(t.st.dbMode.load());
  EXPECT_EQ(t.take("f"), std::vector<std::string>{R"({"f":"t"})"});  // refocus
  p.onDatagram("db 1");
  EXPECT_EQ(t.take("f"), std::vector<std::string>{R"({"f":"t"})"});
  p.onDatagram("db 0");  // on → off: reset, so both bands are handled again
  auto got = t.take();
  EXPECT_FALSE(t.st.dbMode.load());
  // Crate row 5 covers y 100 to 119 at 20 px a row, and (100 + 119) / 2 is 109 in whole numbers.
  EXPECT_NE(std::find(got.begin(), got.end(), R"({"cy":109,"fs":2})"), got.end());
  p.onDatagram("db yes");  // anything but "1" is off; no reset while off
  EXPECT_EQ(t.take("cy").size(), 0u);
}

// The rows asked for right after a scroll are read off a frame grabbed after the question:
// the frames still in analysis show the list before it moved.
TEST(Program, RowsAreReadFromAFrameTakenAfterTheQuestion) {
  test::Harness t;
  Program p(t.st, *t.w);
  test::FrameMaker fm;
  FramePtr before = fm.frame(5, 2, 't'), after = fm.frame(9, 2, 't');
  t.w->handle(before);
  t.take();
  // Keeps the addresses of the frames read, so the checks tell which frame was used even though
  // the reader returns no rows.
  std::vector<const Frame*> read;
  t.w->rowsReader = [&](const std::string&, const Frame& f) {
    read.push_back(&f);
    return std::vector<RowRecord>{};
  };
  p.freshFrame = [&](std::function<void(FramePtr)> got) { got(after); };
  p.onDatagram("rows t");
  EXPECT_EQ(t.take(), std::vector<std::string>{R"({"rows":[],"area":"t"})"});
  EXPECT_EQ(read, std::vector<const Frame*>{after.get()});
  // No stream to grab from: the latest frame.
  p.freshFrame = [](std::function<void(FramePtr)> got) { got(nullptr); };
  p.onDatagram("rows t");
  // Called for its wait: both queues have run what they hold before `read` is looked at.
  t.take();
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[1], before.get());
}

TEST(Program, OnlyTheCoreSocketOfThisUserIsHeard) {
  auto addr = [](const char* host, uint16_t port) { return *NetAddress::parse(host, port); };
  // Nobody holds 47404 in a fake tree: refused, as is any other port or host.
  char root[] = "/tmp/libwatch-procXXXXXX";
  ASSERT_TRUE(mkdtemp(root));
  std::string r = root;
  // The tree stands in for /proc: both socket tables start with a heading line and no sockets.
  system(("mkdir -p " + r + "/net && printf 'h\\n' > " + r + "/net/udp && printf 'h\\n' > " + r + "/net/udp6").c_str());
  EXPECT_FALSE(Program::senderAllowed(addr("127.0.0.1", 47404), r));
  // Held by this user on 127.0.0.1 (0100007F:B92C), then by another user.
  auto table = [&](int uid) {
    std::string line = "   0: 0100007F:B92C 00000000:0000 07 00000000:00000000 00:00000000 00000000 " +
                       std::to_string(uid) + " 0 4242 2 0000000000000000 0\n";
    system(("printf 'h\\n" + line + "' > " + r + "/net/udp").c_str());
  };
  table(static_cast<int>(getuid()));
  EXPECT_TRUE(Program::senderAllowed(addr("127.0.0.1", 47404), r));
  // The table still lists this user's socket, so here the sender's port, and next its host, is the
  // only reason to refuse.
  EXPECT_FALSE(Program::senderAllowed(addr("127.0.0.1", 47403), r));
  EXPECT_FALSE(Program::senderAllowed(addr("127.0.0.2", 47404), r));
  table(static_cast<int>(getuid()) + 1);
  EXPECT_FALSE(Program::senderAllowed(addr("127.0.0.1", 47404), r));
  system(("rm -rf " + r).c_str());
}

// Clicks without a display: the window is a fixed answer and scroll steps are recorded as they are
// made. The harness is declared before `clicks`, which refers to its state, and so outlives it.
struct ClickRig {
  test::Harness t;
  Clicks clicks{t.st, nullptr};
  std::vector<int> steps;
  ClickRig() {
    t.st.setFrame({100, 200, 800, 600});
    t.st.setListTopY(150);
    clicks.seratoWindow = [] { return SeratoWindow{1, {100, 200, 800, 600}}; };
    clicks.onStep = [this](int s, bool) { steps.push_back(s); };
  }
  // The main queue gets 100 ms first, because take() waits only for the frames and OCR queues.
  // Each call also empties the harness of reports under other keys.
  std::vector<std::string> replies(const char* key) {
    Queue::runMainFor(100ms);
    return t.take(key);
  }
};

TEST(Clicks, ScrollStepsOfTenAtMostAndACap) {
  struct Case {
    int64_t lines;
    std::vector<int> steps;
  } cases[] = {{25, {10, 10, 5}}, {-25, {-10, -10, -5}}, {0, {}}, {7, {7}}};
  for (const auto& c : cases) {
    ClickRig rig;
    rig.clicks.scrollArea("c", c.lines, false);
    // Checked before the main queue has run, so all steps must be made within scrollArea itself.
    // Zero lines make no step but are still answered.
    EXPECT_EQ(rig.steps, c.steps) << c.lines;
    EXPECT_EQ(rig.replies("scrolled"), std::vector<std::string>{R"({"scrolled":1})"});
  }
  ClickRig rig;
  // −2³¹ has no positive counterpart in 32 bits, so the sign and the cap have to be worked out in
  // 64. The cap of 10000 lines gives 1000 steps of 10 and a single reply.
  rig.clicks.scrollArea("t", -2147483648LL, true);
  EXPECT_EQ(rig.steps.size(), 1000u);  // 10000 lines, not 2³¹
  EXPECT_EQ(rig.steps.back(), -10);
  EXPECT_EQ(rig.replies("scrolled").size(), 1u);
}

TEST(Clicks, OnlyInsideTheListAndWithAWindow) {
  // Points count from the list's top left corner. The list is 800 wide and 600 − 150 = 450 high,
  // with the far edges excluded: 799.9 clicks, 800 does not. NAN is false in every ordered
  // comparison, so it is refused only if the test asks for "inside" rather than "outside".
  struct Case {
    double x, y;
    bool clicks;
  } cases[] = {{120, 45, true},  {0, 0, true},    {799.9, 449.9, true}, {800, 45, false},
               {120, 450, false}, {-1, 45, false}, {NAN, 45, false},     {120, INFINITY, false},
               {1e300, 1, false}};
  for (const auto& c : cases) {
    ClickRig rig;
    rig.clicks.clickAt(c.x, c.y);
    EXPECT_EQ(rig.replies("clicked").size(), c.clicks ? 1u : 0u) << c.x << " " << c.y;
  }
  ClickRig none;
  // The stored frame is still valid here; only the window lookup comes back empty.
  none.clicks.seratoWindow = [] { return std::optional<SeratoWindow>(); };
  none.clicks.clickAt(120, 45);
  EXPECT_TRUE(none.replies("clicked").empty());
  ClickRig noFrame;
  // The reverse case: the window is found, but the stored frame has no size, so no point lies
  // inside the list.
  noFrame.t.st.setFrame({});
  noFrame.clicks.clickAt(120, 45);
  noFrame.clicks.scrollArea("c", 3, false);
  EXPECT_TRUE(noFrame.replies("clicked").empty());
  EXPECT_TRUE(noFrame.replies("scrolled").empty());
}

}  // namespace
}  // namespace marovek
