// The jog and timecode followers on a JACK server of the test's own: MIDI sources of a test
// client that the jog follower connects by itself, and tc_player as the turntable interface
// whose timecode the timecode watcher decodes, with Serato's playheads fed as the core feeds
// them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/Process.h"
#include "platform/Spawn.h"
#include "platform/midi/MidiClient.h"
#include "shared/Ump.h"
#include "tests/TestJack.h"
#include "tests/peers/tc_player/TcPlayer.h"
#include "tests/tools/core/sensing/EqFixture.h"
#include "tools/core/sensing/JogWatch.h"
#include "tools/core/sensing/TimecodeWatch.h"

namespace marovek::test {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// Lines logged from a follower's queue.
struct Lines {
  std::mutex mu;
  Strings all;
  void add(std::string_view l) {
    std::lock_guard g(mu);
    all.emplace_back(l);
  }
  void clear() {
    std::lock_guard g(mu);
    all.clear();
  }
  bool has(const std::string& l) {
    std::lock_guard g(mu);
    return std::find(all.begin(), all.end(), l) != all.end();
  }
  size_t count(const std::string& part) {
    std::lock_guard g(mu);
    return std::count_if(all.begin(), all.end(),
                         [&](const std::string& s) { return s.find(part) != std::string::npos; });
  }
  Strings copy() {
    std::lock_guard g(mu);
    return all;
  }
};

template <typename F>
bool within(std::chrono::milliseconds limit, F done) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string joined(const Strings& s) {
  std::string out;
  for (const auto& l : s) out += l + "\n";
  return out;
}

TEST(JogJack, ScanConnectsControllersOnlyUnderTheirNames) {
  ASSERT_EQ(Support::dir(), supportDir());
  auto jog = std::make_shared<JogWatch>(true);
  Lines lines;
  jog->log = [&](std::string_view l) { lines.add(l); };
  jog->start();
  ASSERT_TRUE(jog->client) << "no JACK server";

  auto box = MidiClient::create("jog boxes");
  ASSERT_TRUE(box);
  const MidiRef kqx = box->virtualSource("KQx");
  const MidiRef jogA = box->virtualSource("Jog");
  const MidiRef jogB = box->virtualSource("Jog");
  for (const char* name : {"MAROVEK Test", "KQ Remote", "My iPhone", "iPad Pro"})
    box->virtualSource(name);
  uint32_t idA = 0, idB = 0;
  for (const auto& e : box->sources()) {
    if (e.ref == jogA) idA = e.uniqueId;
    if (e.ref == jogB) idB = e.uniqueId;
  }
  ASSERT_NE(idA, idB);
  char a[32], b[32];
  std::snprintf(a, sizeof a, "Jog #%x", idA);
  std::snprintf(b, sizeof b, "Jog #%x", idB);

  // The next scan (one every 3 s) connects them one after another, each with a few requests to
  // the server. On a loaded machine the server now and then leaves a request unanswered until
  // its request thread's poll comes round again (it waits up to 10 s), a few requests in a row:
  // a wait of 10 to 40 s, seen in all the tests that ran at that moment.
  constexpr auto STALL = 45s;
  ASSERT_TRUE(within(3s + 3 * 2s + STALL, [&] {
    return lines.has("джог: слушаю «KQx»") && lines.has(std::string("джог: слушаю «") + a + "»") &&
           lines.has(std::string("джог: слушаю «") + b + "»");
  })) << joined(lines.copy());

  // The connection tells the source apart: its messages are counted under its name.
  for (int i = 0; i < 200; ++i) {
    UMPEventList l;
    const std::vector<uint8_t> msg{0xB1, 33, static_cast<uint8_t>(i % 2 ? 1 : 127)};
    l.add(ump(msg));
    ASSERT_TRUE(box->received(kqx, l));
    if (i % 50 == 49) std::this_thread::sleep_for(5ms);  // within the rings' room
  }
  ASSERT_TRUE(within(STALL, [&] {
    return lines.has("джог: «KQx» канал 2 CC 33 похож на джог (±n)");
  })) << joined(lines.copy());

  // A later scan connects a new source and nothing else.
  box->virtualSource("Late");
  ASSERT_TRUE(within(3s + STALL, [&] { return lines.has("джог: слушаю «Late»"); }))
      << joined(lines.copy());
  EXPECT_EQ(lines.count("джог: слушаю"), 4u) << joined(lines.copy());
}

class TcJack : public ::testing::Test {
 protected:
  // An input's opening is some ten requests to the JACK server (a look at its ports, a client,
  // its ports, its activation, its connections), each waiting for the server's thread: about
  // a second on a machine loaded ten times over, up to five now and then. What is asserted is
  // that it opens, not how fast.
  static constexpr std::chrono::seconds OPENING{20};

  void SetUp() override {
    ASSERT_EQ(Support::dir(), supportDir());
    std::filesystem::remove(TimecodeWatch::FILE());
  }
  void TearDown() override { std::filesystem::remove(TimecodeWatch::FILE()); }

  std::shared_ptr<TimecodeWatch> watcher() {
    auto w = TimecodeWatch::make();
    w->log = [this](std::string_view l) { lines.add(l); };
    w->sink = [this](const std::vector<uint8_t>& b) {
      std::lock_guard g(mu);
      sent.push_back(b);
    };
    return w;
  }
  size_t sentFor(int deck) {
    std::lock_guard g(mu);
    return std::count_if(sent.begin(), sent.end(), [&](const auto& b) {
      return b.size() == 15 && b[3] == 0x0E && b[4] == deck;
    });
  }
  // Serato's playhead of `deck` moving at `speed` from `pos` at `t0`, reported every 20 ms
  // (as the core hands each status on) until `done` holds or `limit` passes; from the
  // `offFrom`-th report on, every other one is `off` s ahead, so none fits its predecessor.
  template <typename F>
  bool play(TimecodeWatch& w, int deck, double speed, F done, std::chrono::milliseconds limit,
            double off = 0, int offFrom = 0) {
    const double t0 = nowMs();
    const auto end = Clock::now() + limit;
    for (int i = 0; !done(); ++i) {
      if (Clock::now() > end) return false;
      const double t = nowMs();
      w.report(deck, 20 + speed * (t - t0) / 1000 + (i >= offFrom && i % 2 ? off : 0), t);
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  Lines lines;
  std::mutex mu;
  std::vector<std::vector<uint8_t>> sent;
};

TEST_F(TcJack, OpensLearnsStreamsAndRemembers) {
  Player box("TC Box", 4), three("Three Out", 3);
  ASSERT_EQ(box.line().rfind("ready", 0), 0u) << "no JACK server";
  ASSERT_EQ(three.line().rfind("ready", 0), 0u);

  auto w = watcher();
  w->start("Nope");
  w->start("Nope");
  w->start("Three Out");
  ASSERT_TRUE(within(OPENING, [&] {
    return lines.has("DVS: слушаю вход «Three Out» (2 каналов) — тайм-код пластинок");
  })) << joined(lines.copy());
  EXPECT_EQ(lines.count("DVS: устройство «Nope» не найдено"), 1u);
  w->start("TC Box");
  ASSERT_TRUE(within(OPENING, [&] {
    return lines.has("DVS: слушаю вход «TC Box» (4 каналов) — тайм-код пластинок");
  })) << joined(lines.copy());

  // Pair 1 turns at 0.9×; deck index 1's playhead follows it.
  ASSERT_TRUE(box.speed(1, 0.9));
  const std::string assigned = "DVS: дека 2 — тайм-код на входах 3–4 «TC Box»";
  ASSERT_TRUE(play(
      *w, 1, 0.9, [&] { return lines.has(assigned); }, 10s))
      << joined(lines.copy());
  // Saved just after the line.
  EXPECT_TRUE(within(2s, [] { return readFile(TimecodeWatch::FILE()) == R"({"TC Box":{"1":1}})"; }))
      << readFile(TimecodeWatch::FILE());

  // Streamed while the record moves, and told to the jog follower, which then leaves the deck
  // alone even while Serato reports it off its motor rate.
  JogWatch jog;
  jog.external = [w](int d) { return w->streaming(d); };
  std::vector<std::vector<uint8_t>> jogSent;
  jog.sink = [&](const std::vector<uint8_t>& b) { jogSent.push_back(b); };
  ASSERT_TRUE(play(
      *w, 1, 0.9, [&] { return sentFor(1) >= 20 && w->streaming(1); }, 5s));
  EXPECT_FALSE(w->streaming(0));
  EXPECT_EQ(sentFor(0), 0u);
  for (int i = 0; i < 10; ++i)
    jog.reportLive(1, 20 + i * 0.018, nowMs() + i * 20, 0.9, true, 0, true);
  EXPECT_TRUE(jogSent.empty());

  // Playheads 200 ms off for three reports in a row silence the deck; good ones bring it back.
  ASSERT_TRUE(play(
      *w, 1, 0.9,
      [&] { return lines.has("DVS: дека 2 не идёт за пластинкой (INT/THRU?) — молчу"); }, 5s, 0.2,
      2));
  ASSERT_TRUE(play(
      *w, 1, 0.9, [&] { return lines.has("DVS: дека 2 снова за пластинкой"); }, 5s));

  // The record stands: the stream stops and the deck is no longer streamed.
  ASSERT_TRUE(box.speed(1, 0));
  ASSERT_TRUE(within(3s, [&] { return !w->streaming(1); }));
  const size_t n = sentFor(1);
  EXPECT_FALSE(within(300ms, [&] { return sentFor(1) > n; }));

  // A new watcher (the next start) follows the remembered input at once.
  lines.clear();
  auto again = watcher();
  again->start("TC Box");
  ASSERT_TRUE(within(
      OPENING,
      [&] { return lines.has("DVS: слушаю вход «TC Box» (4 каналов) — тайм-код пластинок"); }))
      << joined(lines.copy()) << "the server said: " << TestJack::said();
  EXPECT_EQ(lines.copy().front(), "DVS: запомненные входы «TC Box»: дека 2 — 3–4");
  EXPECT_EQ(again->pairOf, (std::map<int, int>{{1, 1}}));
}

}  // namespace
}  // namespace marovek::test
