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

// The server refuses the next `times` steps `step` of an input's opening (AudioInput::refuse)
// until the end of the scope.
class Refusals {
 public:
  Refusals(AudioInput::Step step, int times) {
    step_.store(step);
    left_.store(times);
    refused_.store(0);
    AudioInput::refuse.store(&refuse);
  }
  ~Refusals() { AudioInput::refuse.store(nullptr); }
  Refusals(const Refusals&) = delete;
  Refusals& operator=(const Refusals&) = delete;
  int refused() const { return refused_.load(); }

 private:
  static bool refuse(AudioInput::Step s) {
    if (s != step_.load()) return false;
    for (int n = left_.load(); n > 0;)
      if (left_.compare_exchange_weak(n, n - 1)) {
        ++refused_;
        return true;
      }
    return false;
  }
  static inline std::atomic<AudioInput::Step> step_{AudioInput::Step::Activate};
  static inline std::atomic<int> left_{0}, refused_{0};
};

// An opening the server refuses: its activation, or a connection to the device.
struct Refused {
  const char* what;
  AudioInput::Step step;
  std::string line;  // said once, however often it is tried
};
const Refused REFUSED[] = {
    {"activation refused", AudioInput::Step::Activate,
     "DVS: вход «TC Box» не открылся: JACK refused to activate the client"},
    {"connection failed", AudioInput::Step::Connect, "DVS: не выбрать вход «TC Box»"},
};

// The rate (track s per s) of each deckPosition of `deck` among `sent` from `from` on.
std::vector<double> rates(const std::vector<std::vector<uint8_t>>& sent, size_t from, int deck) {
  std::vector<double> out;
  for (size_t i = from; i < sent.size(); ++i) {
    const auto& b = sent[i];
    if (b.size() != 15 || b[3] != 0x0E || b[4] != deck) continue;
    const int64_t r = (int64_t(b[9]) << 14) | (int64_t(b[10]) << 7) | b[11];
    out.push_back(static_cast<double>(r - 1048576) / 1000);
  }
  return out;
}

// The latest ten rates streamed are the record's 0.9 (the first few, while the decoder starts,
// may be 0).
::testing::AssertionResult followsTheRecord(const std::vector<double>& rates) {
  if (rates.size() < 10) return ::testing::AssertionFailure() << rates.size() << " streamed";
  for (size_t i = rates.size() - 10; i < rates.size(); ++i)
    if (std::fabs(rates[i] - 0.9) > 0.05)
      return ::testing::AssertionFailure() << "rate " << rates[i] << " at " << i;
  return ::testing::AssertionSuccess();
}

// The ports of our input's clients on the server: one client's inputs, none of a refused one.
Strings dvsPorts(const TestJack& server) {
  Strings out;
  for (const auto& p : server.ports().value_or(std::set<std::string>{}))
    if (p.starts_with("MAROVEK DVS")) out.push_back(p);
  return out;
}

const Strings FOUR_INPUTS{"MAROVEK DVS:in_1", "MAROVEK DVS:in_2", "MAROVEK DVS:in_3",
                          "MAROVEK DVS:in_4"};

// The checks of an opening the server refused once.
class TcRefused : public TcJack {
 protected:
  // The record on pair 1 turns at 0.9× and Serato's playhead of deck 2 follows it: what the
  // watcher streams of that deck from now on moves with the record.
  void streamsTheRecord(TimecodeWatch& w) {
    size_t from = 0;
    {
      std::lock_guard g(mu);
      from = sent.size();
    }
    auto fresh = [&] {
      std::lock_guard g(mu);
      return rates(sent, from, 1);
    };
    ASSERT_TRUE(play(
        w, 1, 0.9, [&] { return w.streaming(1) && fresh().size() >= 20; }, OPENING))
        << joined(lines.copy()) << "the server said: " << TestJack::said();
    EXPECT_TRUE(followsTheRecord(fresh()));
  }
  // The server ends and starts again, the turntable interface with it.
  void restart(TestJack& server, std::unique_ptr<Player>& box) {
    ASSERT_TRUE(server.stop());
    box.reset();
    ASSERT_TRUE(server.start());
    box = std::make_unique<Player>("TC Box", 4);
    ASSERT_EQ(box->line().rfind("ready", 0), 0u) << "the interface did not come back";
  }
  // Refused once, the failure said once, the input opened `opened` times in all, and its one
  // client's ports on the server.
  void triedAgain(const Refusals& refusals, const Refused& c, size_t opened,
                  const TestJack& server) {
    EXPECT_EQ(refusals.refused(), 1);
    EXPECT_EQ(lines.count(c.line), 1u) << joined(lines.copy());
    EXPECT_EQ(lines.count("DVS: слушаю вход «TC Box» (4 каналов) — тайм-код пластинок"), opened)
        << joined(lines.copy());
    EXPECT_EQ(dvsPorts(server), FOUR_INPUTS);
  }
};

// Serato names the input as the server refuses its opening once: it is opened a second later,
// and the record on it drives its deck.
TEST_F(TcRefused, AnOpeningRefusedOnceIsTriedAgain) {
  TestJack server;
  for (const auto& c : REFUSED) {
    SCOPED_TRACE(c.what);
    lines.clear();
    writeFile(TimecodeWatch::FILE(), R"({"TC Box":{"1":1}})");
    Player box("TC Box", 4);
    ASSERT_EQ(box.line().rfind("ready", 0), 0u) << "no JACK server";
    ASSERT_TRUE(box.speed(1, 0.9));
    const Refusals refusals(c.step, 1);
    auto w = watcher();
    w->start("TC Box");
    ASSERT_NO_FATAL_FAILURE(streamsTheRecord(*w));
    triedAgain(refusals, c, 1, server);
  }
}

// The JACK server ends and starts again with the turntable interface on it; the input's
// reopening is refused once: it is opened again a second later, and the record on it drives its
// deck again. The refused client leaves nothing on the server.
TEST_F(TcRefused, AnInputBackWithItsServerIsOpenedThoughRefusedOnce) {
  TestJack server;
  ASSERT_TRUE(server.known()) << "the test's JACK server was not found";
  writeFile(TimecodeWatch::FILE(), R"({"TC Box":{"1":1}})");
  for (const auto& c : REFUSED) {
    SCOPED_TRACE(c.what);
    lines.clear();
    auto box = std::make_unique<Player>("TC Box", 4);
    ASSERT_EQ(box->line().rfind("ready", 0), 0u) << "no JACK server";
    ASSERT_TRUE(box->speed(1, 0.9));
    auto w = watcher();
    w->start("TC Box");
    ASSERT_TRUE(play(
        *w, 1, 0.9, [&] { return w->streaming(1); }, OPENING))
        << joined(lines.copy()) << "the server said: " << TestJack::said();
    // The record stands before the server goes: what is streamed later was heard since.
    ASSERT_TRUE(box->speed(1, 0));
    ASSERT_TRUE(within(3s, [&] { return !w->streaming(1); }));

    const Refusals refusals(c.step, 1);
    ASSERT_NO_FATAL_FAILURE(restart(server, box));
    ASSERT_TRUE(box->speed(1, 0.9));
    ASSERT_NO_FATAL_FAILURE(streamsTheRecord(*w));
    triedAgain(refusals, c, 2, server);
  }
}

// A server that refuses every opening of the input: it is tried for a while, said once, then
// left alone, with nothing of it on the server.
TEST_F(TcJack, AnOpeningRefusedForGoodIsGivenUp) {
  TestJack server;
  for (const auto& c : REFUSED) {
    SCOPED_TRACE(c.what);
    lines.clear();
    Player box("TC Box", 4);
    ASSERT_EQ(box.line().rfind("ready", 0), 0u) << "no JACK server";
    const Refusals refusals(c.step, 1'000'000);
    auto w = watcher();
    w->retryFor = 3s;
    w->start("TC Box");
    const std::string gaveUp = "DVS: вход «TC Box» так и не открылся — больше не пробую";
    ASSERT_TRUE(within(OPENING, [&] { return lines.has(gaveUp); }))
        << joined(lines.copy()) << "the server said: " << TestJack::said();
    EXPECT_GE(refusals.refused(), 1);
    const int tries = refusals.refused();
    EXPECT_FALSE(within(2500ms, [&] { return refusals.refused() > tries; }));
    EXPECT_EQ(lines.copy(), (Strings{c.line, gaveUp}));
    EXPECT_TRUE(dvsPorts(server).empty()) << joined(dvsPorts(server));
  }
}

// An input whose tries ran out is tried anew when Serato names it again, and when the server
// comes back (which the core's MIDI clients, here one of them, find out): each time it opens,
// and the record on it drives its deck.
TEST_F(TcRefused, AnInputThatGaveUpIsTriedWhenNamedAgainOrWhenTheServerReturns) {
  TestJack server;
  ASSERT_TRUE(server.known()) << "the test's JACK server was not found";
  auto midi = MidiClient::create("MAROVEK Core");
  ASSERT_TRUE(midi->online()) << "no JACK server";
  auto box = std::make_unique<Player>("TC Box", 4);
  ASSERT_EQ(box->line().rfind("ready", 0), 0u) << "no JACK server";
  ASSERT_TRUE(box->speed(1, 0.9));
  writeFile(TimecodeWatch::FILE(), R"({"TC Box":{"1":1}})");
  const std::string gaveUp = "DVS: вход «TC Box» так и не открылся — больше не пробую";
  const std::string opened = "DVS: слушаю вход «TC Box» (4 каналов) — тайм-код пластинок";
  auto w = watcher();
  w->retryFor = 2s;
  auto giveUp = [&](auto&& name) {
    const Refusals refusals(AudioInput::Step::Activate, 1'000'000);
    const size_t before = lines.count(gaveUp);
    name();
    return within(OPENING, [&] { return lines.count(gaveUp) > before; });
  };

  ASSERT_TRUE(giveUp([&] { w->start("TC Box"); })) << joined(lines.copy());
  w->start("TC Box");  // Serato opens the same input again
  ASSERT_NO_FATAL_FAILURE(streamsTheRecord(*w));
  EXPECT_EQ(lines.count(opened), 1u) << joined(lines.copy());

  // Lost with its server, refused at its return until it gives up; the server's next return
  // opens it.
  ASSERT_TRUE(giveUp([&] { restart(server, box); })) << joined(lines.copy());
  ASSERT_NO_FATAL_FAILURE(restart(server, box));
  ASSERT_TRUE(box->speed(1, 0.9));
  ASSERT_NO_FATAL_FAILURE(streamsTheRecord(*w));
  EXPECT_EQ(lines.count(opened), 2u) << joined(lines.copy());
  EXPECT_EQ(dvsPorts(server), FOUR_INPUTS);
}

// The server goes while a refused opening is tried again, and stays away longer than the tries
// last: the device is waited for, and its tries count from its return, where it opens.
TEST_F(TcRefused, TriesDoNotRunOutWhileTheServerIsAway) {
  TestJack server;
  ASSERT_TRUE(server.known()) << "the test's JACK server was not found";
  auto box = std::make_unique<Player>("TC Box", 4);
  ASSERT_EQ(box->line().rfind("ready", 0), 0u) << "no JACK server";
  writeFile(TimecodeWatch::FILE(), R"({"TC Box":{"1":1}})");
  auto w = watcher();
  w->retryFor = 3s;
  {
    const Refusals refusals(AudioInput::Step::Activate, 1'000'000);
    w->start("TC Box");
    ASSERT_TRUE(within(OPENING, [&] { return refusals.refused() >= 1; }));
    ASSERT_TRUE(server.stop());
    box.reset();
    std::this_thread::sleep_for(4s);  // longer than the tries last
  }
  ASSERT_TRUE(server.start());
  box = std::make_unique<Player>("TC Box", 4);
  ASSERT_EQ(box->line().rfind("ready", 0), 0u) << "the interface did not come back";
  ASSERT_TRUE(box->speed(1, 0.9));
  ASSERT_NO_FATAL_FAILURE(streamsTheRecord(*w));
  EXPECT_EQ(lines.count("так и не открылся"), 0u) << joined(lines.copy());
  EXPECT_EQ(dvsPorts(server), FOUR_INPUTS);
}

// The input closed on a thread of the program's (the process's last JACK client with it): the
// thread's signals stay as they were, so a signal it leaves to its children still reaches them.
TEST_F(TcJack, ClosingTheInputLeavesTheThreadsSignalMask) {
  Player box("TC Box", 4);
  ASSERT_EQ(box.line().rfind("ready", 0), 0u) << "no JACK server";
  sigset_t before, after;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
  auto w = watcher();
  w->start("TC Box");
  ASSERT_TRUE(within(
      OPENING,
      [&] { return lines.has("DVS: слушаю вход «TC Box» (4 каналов) — тайм-код пластинок"); }))
      << joined(lines.copy()) << "the server said: " << TestJack::said();
  // Closed here, once its queue holds it no more.
  ASSERT_TRUE(within(5s, [&] { return w.use_count() == 1; }));
  w.reset();
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD})
    EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << strsignal(sig);
}

}  // namespace
}  // namespace marovek::test
