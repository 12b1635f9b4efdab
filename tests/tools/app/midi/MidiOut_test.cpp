#include "tools/app/MidiOut.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "tests/TestJack.h"
#include "tests/tools/app/MidiReader.h"

namespace marovek::app {
namespace {

using namespace std::chrono_literals;
using Bytes = MidiReader::Bytes;

TEST(MidiOut, PlaysKeysOnTheDeckChannels) {
  MidiReader reader;
  ASSERT_TRUE(reader.client) << "no JACK server";
  MidiOut out;
  out.keyDown(0, 3, 2);  // before start: no source, nothing sent, nothing made
  EXPECT_FALSE(out.client());
  out.start();
  ASSERT_NE(out.source(), 0u);
  ASSERT_TRUE(reader.connect(MidiOut::NAME));

  struct Case {
    int deck, shift, cue;
    Bytes down, up;
  };
  const Case cases[] = {
      {0, 3, 2, {0x9D, 0x74, 0x7F, 0x9D, 0x74, 0x00, 0x9D, 0x26, 0x7F}, {0x9D, 0x26, 0x00}},
      {0, -12, 0, {0x9D, 101, 0x7F, 0x9D, 101, 0x00, 0x9D, 36, 0x7F}, {0x9D, 36, 0x00}},
      {1, 12, 7, {0x9E, 125, 0x7F, 0x9E, 125, 0x00, 0x9E, 43, 0x7F}, {0x9E, 43, 0x00}},
      {2, 0, 1, {0x9A, 113, 0x7F, 0x9A, 113, 0x00, 0x9A, 37, 0x7F}, {0x9A, 37, 0x00}},
      {3, -1, 0, {0x98, 112, 0x7F, 0x98, 112, 0x00, 0x98, 36, 0x7F}, {0x98, 36, 0x00}},
      {7, 1, 0, {}, {}},
      {-1, 1, 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deck);
    out.keyDown(c.deck, c.shift, c.cue);
    EXPECT_EQ(reader.take(c.down.size(), c.down.empty() ? 100ms : 5s), c.down);
    out.keyUp(c.deck, c.cue);
    EXPECT_EQ(reader.take(c.up.size(), c.up.empty() ? 100ms : 5s), c.up);
  }
  // A release is sent even without a press before it.
  out.keyUp(1, 4);
  EXPECT_EQ(reader.take(3), (Bytes{0x9E, 40, 0x00}));
}

TEST(MidiOut, OneSourceWhileStartedAndTheHeldCueReleasedOnStop) {
  MidiReader reader;
  ASSERT_TRUE(reader.client) << "no JACK server";
  MidiOut out;
  out.start();
  auto client = out.client();
  MidiRef first = out.source();
  out.start();
  EXPECT_EQ(out.source(), first);
  ASSERT_TRUE(reader.connect(MidiOut::NAME));
  EXPECT_EQ(reader.count(MidiOut::NAME), 1u);

  // Stopped mid-press: the hot cue is let go before the source ends.
  out.keyDown(0, 3, 2);
  EXPECT_EQ(reader.take(9).size(), 9u);
  out.stop();
  EXPECT_EQ(reader.take(3), (Bytes{0x9D, 0x26, 0x00}));
  EXPECT_EQ(out.source(), 0u);
  EXPECT_EQ(reader.settled(MidiOut::NAME, 0), 0u);
  out.keyDown(0, 3, 2);
  EXPECT_EQ(reader.take(1, 100ms), Bytes{});

  // Started again: a new source on the same client, which the reader's connection finds again.
  out.start();
  EXPECT_NE(out.source(), 0u);
  EXPECT_EQ(out.client(), client);
  EXPECT_EQ(reader.settled(MidiOut::NAME, 1), 1u);
  // A press released normally leaves nothing to release at stop.
  ASSERT_TRUE(reader.connect(MidiOut::NAME));
  out.keyDown(1, 0, 0);
  out.keyUp(1, 0);
  EXPECT_EQ(reader.take(12).size(), 12u);
  out.stop();
  EXPECT_EQ(reader.take(1, 100ms), Bytes{});
}

// Started while no server answers (the app's presets editor opened before the JACK server
// runs): nothing is sent, and the source is there for Serato as soon as a server answers.
TEST(MidiOut, WithoutAServerNothingIsSentAndTheSourceComesWithTheServer) {
  MidiReader reader;
  ASSERT_TRUE(reader.client) << "no JACK server";
  marovek::test::TestJack::NoServer none;
  MidiOut out;
  out.start();
  ASSERT_TRUE(out.client());
  EXPECT_FALSE(out.client()->online());
  EXPECT_NE(out.source(), 0u);
  out.keyDown(0, 1, 0);
  out.keyUp(0, 0);
  // The server the client asks for next is the one that answers.
  none.end();
  ASSERT_TRUE(reader.connect(MidiOut::NAME));
  EXPECT_TRUE(out.client()->online());
  // What was pressed while no server answered never comes: only the press after.
  out.keyDown(0, 3, 2);
  EXPECT_EQ(reader.take(9), (Bytes{0x9D, 0x74, 0x7F, 0x9D, 0x74, 0x00, 0x9D, 0x26, 0x7F}));
  out.stop();
  EXPECT_EQ(reader.take(3), (Bytes{0x9D, 0x26, 0x00}));
}

}  // namespace
}  // namespace marovek::app
