// The EQ watcher on the JACK server: knob boxes are JACK MIDI sources of a test client, and
// the watcher connects to them by itself.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/Queue.h"
#include "tests/TestJack.h"
#include "tests/tools/core/sensing/EqFixture.h"
#include "tests/tools/core/usb/FakePhone.h"

namespace marovek::test {
namespace {

using Row = EqWatch::Row;

class EqJack : public EqTest {
 protected:
  void SetUp() override {
    EqTest::SetUp();
    w = EqWatch::make();
    ASSERT_TRUE(w->client) << "no JACK server";
    w->log = [this](std::string_view l) { lines.emplace_back(l); };
    w->onChange = [this](int deck) { changes.push_back(deck); };
    w->start();
  }
  // Serves the main queue until the watcher logged `line` and holds every connection it asked
  // for (the line is written even when JACK refused one, which the next scan asks for again).
  // A missed endpoint change waits for the rescan (3 s), and each connection is a few requests
  // to a server that a loaded machine keeps waiting for seconds.
  bool logged(const std::string& line) {
    return Queue::runMainUntil(
        [&] {
          return std::find(lines.begin(), lines.end(), line) != lines.end() && w->unheard.empty();
        },
        10s);
  }
  static Bytes control(int ch, int cc, int v) {
    return {static_cast<uint8_t>(0xB0 | ch), static_cast<uint8_t>(cc), static_cast<uint8_t>(v)};
  }
  std::shared_ptr<EqWatch> w;
};

TEST_F(EqJack, ListensToKnobBoxesAndLetsThemGo) {
  const std::string flx = unique("DDJ-FLX4"), typhoon = unique("Typhoon");
  auto a = std::make_unique<FakePhone>(flx, unique("knobs a"));
  ASSERT_TRUE(logged("EQ: слушаю «" + flx + "»"));
  auto b = std::make_unique<FakePhone>(typhoon, unique("knobs b"));
  ASSERT_TRUE(logged("EQ: слушаю «" + typhoon + "»"));

  // The same message from two sources: each is read with its own map.
  ASSERT_TRUE(a->play(control(0, 7, 127)));
  ASSERT_TRUE(b->play(control(0, 7, 0)));
  ASSERT_TRUE(b->play(control(0, 23, 0)));
  ASSERT_TRUE(Queue::runMainUntil([&] { return changes.size() >= 2; }, 5s));
  Queue::runMainFor(100ms);
  EXPECT_EQ(w->eq[0], (Row{0, 0.5, 1}));
  EXPECT_EQ(changes, (std::vector<int>{0, 0}));

  // One of two goes: the rows stay. The last goes: they are cleared.
  a.reset();
  ASSERT_TRUE(logged("EQ: «" + flx + "» больше не слушаю"));
  EXPECT_TRUE(w->eq[0]);
  b.reset();
  ASSERT_TRUE(logged("EQ: «" + typhoon + "» больше не слушаю"));
  EXPECT_FALSE(w->eq[0]);
  EXPECT_EQ(changes, (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(w->status()["eq"]->text(), "[null,null,null,null]");
}

// A server that goes and comes back, however soon: the box goes with it and is listened to again
// once it is back, without waiting for a scan to fall into the gap, and its knobs are read.
TEST_F(EqJack, ABoxWhoseServerWentAndCameBackIsListenedToAgain) {
  TestJack server;
  ASSERT_TRUE(server.known()) << "the test's JACK server was not found";
  const std::string flx = unique("DDJ-FLX4");
  FakePhone box(flx, unique("knobs"));
  const std::string listening = "EQ: слушаю «" + flx + "»";
  ASSERT_TRUE(logged(listening));
  ASSERT_TRUE(stopWhileServing(server, *box.midi));
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(Queue::runMainUntil([&] { return lines.size() >= 3 && w->unheard.empty(); }, 20s));
  EXPECT_EQ(lines,
            (std::vector<std::string>{listening, "EQ: «" + flx + "» больше не слушаю", listening}));
  changes.clear();
  // The box's own client is back once all its ports are: its endpoints show a moment before.
  ASSERT_TRUE(Queue::runMainUntil([&] { return box.midi->online(); }, 20s));
  ASSERT_TRUE(box.play(control(0, 7, 127)));
  ASSERT_TRUE(Queue::runMainUntil([&] { return !changes.empty(); }, 5s));
  EXPECT_EQ(w->eq[0], (Row{0.5, 0.5, 1}));
}

TEST_F(EqJack, LearnsAKnobOfAnUnknownBox) {
  const std::string name = unique("Knob Box");
  FakePhone box(name, unique("knobs"));
  ASSERT_TRUE(box.midi);
  // Listed by the watcher's own client (on some servers, PipeWire, a moment after the box's).
  ASSERT_TRUE(eventually([&] {
    const auto names = w->sources();
    return std::find(names.begin(), names.end(), name) != names.end();
  }));
  w->startLearn(name, 1, 0);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "EQ: слушаю «" + name + "»");  // connected at once
  for (int v : {20, 21, 22, 23}) ASSERT_TRUE(box.play(control(3, 40, v)));
  const std::string learnedLine = "EQ Learn: «" + name + "» дека 2 низы = канал 4 CC 40";
  ASSERT_TRUE(logged(learnedLine));
  EXPECT_EQ(readFile(EqWatch::FILE()),
            R"({")" + name + R"(":{"w":false,"d":[null,[[3,40],[-1,-1],[-1,-1]]]}})");
  ASSERT_TRUE(box.play(control(3, 40, 127)));
  ASSERT_TRUE(Queue::runMainUntil([&] { return w->eq[1].has_value(); }, 5s));
  EXPECT_EQ(w->eq[1], (Row{1, 0.5, 0.5}));

  w->forget(name);
  EXPECT_EQ(lines.back(), "EQ: «" + name + "» больше не слушаю");
}

}  // namespace
}  // namespace marovek::test
