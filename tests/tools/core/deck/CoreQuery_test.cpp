// One-off control-interface questions against an in-process server and a fake Serato.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/peers/fake_serato/FakeSerato.h"
#include "tests/tools/core/deck/CoreFixture.h"
#include "tools/core/host/SeratoHost.h"

namespace marovek::test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Kind = Core::AciResult::Kind;

// A home of its own, where the host finds Serato's log.
struct TempHome {
  std::string path;
  TempHome() {
    // mkdtemp writes the final name into its argument, so this has to be a writable array.
    char tmpl[] = "/tmp/marovek-query-XXXXXX";
    path = ::mkdtemp(tmpl);
    ::setenv("HOME", path.c_str(), 1);
  }
  ~TempHome() {
    std::error_code ec;
    // The overload with an error code does not throw on a failed removal, which would end the
    // program from inside a destructor.
    std::filesystem::remove_all(path, ec);
  }
};

class Query : public CoreFixture {
 protected:
  // The key has to be in place before the server starts, since the handshake depends on it.
  // Returning only once the core is paired and has a session keeps ask() from being answered with
  // notConnected.
  void connect() {
    core->serato->server->secret = FakeSerato::testKey();
    core->serato->start();
    ASSERT_TRUE(serato.connect(core->serato->port()));
    ASSERT_TRUE(serato.handshake());
    ASSERT_TRUE(serato.waitFor([&] { return core->paired() && core->serato->session; }));
  }
  void TearDown() override { core->serato->stop(); }

  // Asks and records the answers under `tag`.
  void ask(const std::string& tag, const std::string& name, int64_t deck = 0, int64_t slot = 0,
           int64_t set = 0) {
    core->queryAci(name, deck, slot, set, [this, tag](Core::AciResult r) {
      answers.push_back({tag, r});
    });
  }
  // Counts the requests for one name that the fake Serato has received, including those sent on
  // connecting.
  size_t registered(const std::string& name) {
    return serato.withAddress("/Register/Status/ACI/" + name).size();
  }

  FakeSerato serato;
  std::vector<std::pair<std::string, Core::AciResult>> answers;
};

TEST_F(Query, NotConnectedAnswersAtOnce) {
  // No waiting is needed: without a connection the callback runs inside the call itself and no
  // entry is left in aciWait.
  ask("a", "bpm");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].second.kind, Kind::notConnected);
  EXPECT_TRUE(core->aciWait.empty());
}

TEST_F(Query, ValueFromSeratoAlsoUpdatesTheDeck) {
  connect();
  // Connecting already registers bpm for the decks, so the question shows only as one more request
  // than before.
  const size_t before = registered("bpm");
  ask("a", "bpm");
  ASSERT_TRUE(serato.waitFor([&] { return registered("bpm") == before + 1; }));
  EXPECT_EQ(serato.withAddress("/Register/Status/ACI/bpm").back(),
            OSCMessage("/Register/Status/ACI/bpm", {int32_t{0}, int32_t{0}, int32_t{0}}));
  EXPECT_EQ(core->aciWait.size(), 1u);
  serato.send(OSCMessage("/Status/ACI/bpm", {int32_t{0}, int32_t{0}, int32_t{0}, 124.5f}));
  ASSERT_TRUE(serato.waitFor([&] { return !answers.empty(); }));
  EXPECT_EQ(answers[0].second.kind, Kind::value);
  EXPECT_EQ(answers[0].second.value, JS(124.5));
  EXPECT_TRUE(core->aciWait.empty());
  // The reply is still an ordinary status message, so answering the question must not swallow it.
  EXPECT_EQ(deck(0).bpm, 124.5);
  // Goes past the four-second limit, where an entry left behind would produce a noReply.
  clock.advance(5s);  // no second answer from the ticks
  EXPECT_EQ(answers.size(), 1u);
}

TEST_F(Query, NoReplyAfterFourSeconds) {
  connect();
  ask("a", "nothing", 1, 2, 0);
  clock.advance(3999ms);
  EXPECT_TRUE(answers.empty());
  // Waiting questions are looked at on a 250 ms tick, so the timeout can come slightly after 4 s.
  // 4250 ms in all is sure to include a tick past the limit.
  clock.advance(251ms);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].second.kind, Kind::noReply);
  EXPECT_TRUE(core->aciWait.empty());
}

TEST_F(Query, InvalidWhenTheLogSaysSo) {
  // HOME must point to the temporary directory before the log path is worked out, or the test
  // would use the real home.
  TempHome home;
  auto host = std::make_shared<SeratoHost>(*core);
  host->wasRunning = true;
  core->host = host;
  connect();
  // An old verdict does not answer a fresh question.
  host->invalidAci.insert("stale");
  // Its name is already among the invalid ones when the question is asked, yet it must wait for a
  // verdict of its own and end in noReply.
  ask("stale", "stale");
  std::filesystem::create_directories(SeratoHost::LOGS());
  std::ofstream(SeratoHost::LOGS() + "SeratoDJ.log")
      << "I20240305 17:04:09 Invalid ACI message ID in identifier: bogus\n";
  ask("bogus", "bogus");
  // One tick is enough to read the new log line and answer the question it names.
  clock.advance(250ms);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].first, "bogus");
  EXPECT_EQ(answers[0].second.kind, Kind::invalid);
  EXPECT_EQ(host->slog.file, "SeratoDJ.log");
  clock.advance(4s);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].second.kind, Kind::noReply);
}

// Both questions share one key, so the timeout of the first must not remove the entry that now
// belongs to the second.
TEST_F(Query, ANewerQuestionWithTheSameKeyKeepsWaiting) {
  connect();
  ask("first", "bpm", 2);
  clock.advance(1s);
  ask("second", "bpm", 2);
  // At 4 s in all the first question has reached its limit, while the second, asked at 1 s, has
  // waited only 3 s.
  clock.advance(3s);  // the first times out
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].first, "first");
  EXPECT_EQ(answers[0].second.kind, Kind::noReply);
  // The key is the name, group, deck and slot, in the order the message carries them.
  ASSERT_EQ(core->aciWait.count("bpm|0|2|0"), 1u);
  serato.send(OSCMessage("/Status/ACI/bpm", {int32_t{0}, int32_t{2}, int32_t{0}, "126"s}));
  ASSERT_TRUE(serato.waitFor([&] { return answers.size() == 2; }));
  EXPECT_EQ(answers[1].first, "second");
  EXPECT_EQ(answers[1].second.kind, Kind::value);
  // The reply was a text, and it stays one instead of turning into the number 126.
  EXPECT_EQ(answers[1].second.value, JS("126"));
}

TEST_F(Query, NumbersBeyondTheMessageAreInvalid) {
  connect();
  // Message arguments are 32-bit, so 2^40 cannot be sent and must not be cut down to some other
  // deck.
  ask("a", "bpm", int64_t{1} << 40);
  EXPECT_TRUE(answers.empty());  // answered later, on the main queue
  ASSERT_TRUE(serato.waitFor([&] { return !answers.empty(); }));
  EXPECT_EQ(answers[0].second.kind, Kind::invalid);
  EXPECT_TRUE(core->aciWait.empty());
}

TEST(QueryKeys, ArgKeyAndArgJS) {
  OSCMessage m("/x", {int32_t{-3}, 1.0f, 0.25f, "t"s, OSCBlob{"\x01\x02\x03"}});
  // The message has five arguments, so the sixth key checks an index past the end.
  const char* keys[] = {"-3", "1", "0.25", "t", "[blob]", "undefined"};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(Core::argKey(m, i), keys[i]) << i;
  EXPECT_EQ(Core::argJS(&m.args[1]).text(), "1");
  EXPECT_EQ(Core::argJS(&m.args[3]).text(), "\"t\"");
  // A blob is given as base64: the bytes 1, 2, 3 become AQID.
  EXPECT_EQ(Core::argJS(&m.args[4]).text(), "\"AQID\"");
  EXPECT_EQ(Core::argJS(nullptr).text(), "null");
  const float nan = std::nanf("");
  const OSCArg n = nan;
  // JSON cannot hold NaN, so it reads the same as a missing argument.
  EXPECT_EQ(Core::argJS(&n).text(), "null");
}

}  // namespace
}  // namespace marovek::test
