#include "tools/core/sensing/TimecodeWatch.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "platform/VirtualClock.h"
#include "shared/Support.h"
#include "tests/tools/core/sensing/EqFixture.h"
#include "tools/core/sensing/DeckPosition.h"

namespace marovek {
namespace {

using Strings = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

constexpr double START = 1'700'000'000'000;

// A passive watcher on a virtual clock, with its pairs' histories and Serato's reports fed by
// the test.
class Dvs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Support::dir(), test::supportDir());
    std::filesystem::remove(TimecodeWatch::FILE());
    w.log = [this](std::string_view s) { lines.emplace_back(s); };
    w.sink = [this](const Bytes& b) { sent.push_back(b); };
    w.device = "TC Box";
    w.nPairs = 2;
    w.pairHist.assign(2, {});
  }
  void TearDown() override { std::filesystem::remove(TimecodeWatch::FILE()); }

  // A pair's outputs around the scored second [now − 1300, now − 300): `n` evenly spread in
  // it (the first `bad` of them not ok), as densely 100 ms before and 300 ms after, at speed v.
  void record(int k, double v, int n = 1000, int bad = 0) {
    auto& h = w.pairHist[k];
    h.clear();
    const double from = nowMs() - 1300, step = 1000.0 / n;
    const int before = static_cast<int>(100 / step), after = static_cast<int>(300 / step);
    for (int i = -before; i < n + after; ++i)
      h.push_back({from + (i + 0.5) * step, v, i < 0 || i >= bad});
  }
  // Serato's reports of a deck every 20 ms over the last 1.4 s, moving at v s/s; none in the
  // last `silentFor` ms.
  void deck(int d, double v, double silentFor = 0) {
    auto& list = w.reps[d];
    list.clear();
    const double now = nowMs();
    for (double t = now - 1400; t < now - silentFor; t += 20)
      list.push_back({t, 10 + v * (t - now) / 1000});
  }
  int score(int k, int d) {
    const auto it = w.score.find(std::to_string(k) + "|" + std::to_string(d));
    return it == w.score.end() ? 0 : it->second;
  }

  VirtualClock clock{START};
  TimecodeWatch w;
  Strings lines;
  std::vector<Bytes> sent;
};

TEST_F(Dvs, LearningPassesScoreOnlyClearMotion) {
  struct Case {
    const char* what;
    double E;                   // the record's speed
    std::vector<double> decks;  // each deck's playhead speed (NAN: no reports)
    int n, bad;                 // outputs in the window, how many not ok
    std::vector<int> want;      // score change per deck
    double silentFor = 0;       // deck 0 reports nothing in the last ms
  };
  const Case cases[] = {
      {"nominal, one deck", 1, {1, 0}, 1000, 0, {1, 0}},
      {"nominal, two moving decks", 1, {1, 1}, 1000, 0, {0, 0}},
      {"0.9x, two decks", 0.9, {0.9, 1}, 1000, 0, {1, -1}},
      {"record still", 0.3, {0.3, 0}, 1000, 0, {0, 0}},
      {"600 outputs", 0.9, {0.9, 0}, 600, 0, {0, 0}},
      {"601 outputs", 0.9, {0.9, 0}, 601, 0, {1, 0}},
      {"70 % good", 0.9, {0.9, 0}, 1000, 300, {0, 0}},
      {"71 % good", 0.9, {0.9, 0}, 1000, 290, {1, 0}},
      {"backwards", -0.9, {-0.9, 0.9}, 1000, 0, {1, -1}},
      {"deck silent in the window", 0.9, {0.9, 0}, 1000, 0, {0, 0}, 700},
      {"deck barely moving", 0.9, {0.15, 0}, 1000, 0, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    w.score.clear();
    w.reps.clear();
    record(0, c.E, c.n, c.bad);
    for (size_t d = 0; d < c.decks.size(); ++d)
      deck(static_cast<int>(d), c.decks[d], d == 0 ? c.silentFor : 0);
    w.learn();
    for (size_t d = 0; d < c.want.size(); ++d) EXPECT_EQ(score(0, static_cast<int>(d)), c.want[d]);
    EXPECT_TRUE(lines.empty());
  }
}

TEST_F(Dvs, AssignmentAfterFourPassesSavedAndWithdrawn) {
  record(1, 0.9);
  deck(1, 0.9);
  deck(3, 1.2);
  for (int i = 0; i < 3; ++i) w.learn();
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(w.pairOf.empty());
  w.learn();
  EXPECT_EQ(lines, Strings{"DVS: дека 2 — тайм-код на входах 3–4 «TC Box»"});
  EXPECT_EQ(w.pairOf, (std::map<int, int>{{1, 1}}));
  EXPECT_TRUE(w.fus.count(1));
  EXPECT_EQ(test::readFile(TimecodeWatch::FILE()), R"({"TC Box":{"1":1}})");
  for (int i = 0; i < 20; ++i) w.learn();
  EXPECT_EQ(score(1, 1), 8);
  EXPECT_EQ(score(1, 3), -3);
  EXPECT_EQ(lines.size(), 1u);

  // The record now plays at 1.2×: deck 4 matches it, deck 2 no longer.
  lines.clear();
  record(1, 1.2);
  for (int i = 0; i < 7; ++i) w.learn();  // deck 4: -3 → 4, deck 2: 8 → 1
  EXPECT_EQ(lines, Strings{"DVS: дека 4 — тайм-код на входах 3–4 «TC Box»"});
  EXPECT_EQ(w.pairOf, (std::map<int, int>{{3, 1}}));
  EXPECT_FALSE(w.fus.count(1));
  lines.clear();
  deck(3, 0.9);
  for (int i = 0; i < 6; ++i) w.learn();  // deck 4: 4 → -2
  EXPECT_EQ(lines, Strings{"DVS: дека 4 — входы 3–4 больше не её"});
  EXPECT_TRUE(w.pairOf.empty());
  EXPECT_TRUE(w.fus.empty());
  EXPECT_EQ(test::readFile(TimecodeWatch::FILE()), R"({"TC Box":{}})");
}

TEST_F(Dvs, SavedInputsLoadedPerDevice) {
  test::writeFile(TimecodeWatch::FILE(),
                  R"({"Other":"kept","TC Box":{"0":1.7,"1":"x","2":-1,"3":3e9},"Z":{"0":0}})");
  w.loadMaps();
  EXPECT_EQ(lines, Strings{"DVS: запомненные входы «TC Box»: дека 1 — 3–4"});
  EXPECT_EQ(w.pairOf, (std::map<int, int>{{0, 1}}));
  EXPECT_EQ(score(1, 0), 4);
  EXPECT_TRUE(w.fus.count(0));
  w.saveMaps();
  EXPECT_EQ(test::readFile(TimecodeWatch::FILE()),
            R"({"Other":"kept","Z":{"0":0},"TC Box":{"0":1}})");

  // Another device's entry is added over what is in memory.
  lines.clear();
  w.device = "Z";
  w.loadMaps();
  EXPECT_EQ(lines, Strings{"DVS: запомненные входы «Z»: дека 1 — 1–2"});
  w.device = "Nope";
  lines.clear();
  w.loadMaps();
  EXPECT_TRUE(lines.empty());

  EXPECT_EQ(TimecodeWatch::parseMaps(R"({"B":{"0":-0.5,"1":2147483647.9,"2":2147483648,"3":0.9}})",
                                     "B"),
            (std::map<int, int>{{1, 2147483647}, {3, 0}}));
  for (const char* text : {"", "[1]", "{\"TC Box\":[1,2]}", "{\"TC Box\":{\"0\":null}}"}) {
    const auto m = TimecodeWatch::parseMaps(text, "TC Box");
    EXPECT_TRUE(!m || m->empty()) << text;
  }
}

// With the file unreadable when the device opens, learning goes on and each save is refused,
// said once. Once the file reads, the next save takes the device's saved pairs too, but none
// for a deck learning assigned or withdrew meanwhile, nor one naming a pair learning gave to
// another deck; other devices' entries stay.
TEST_F(Dvs, SavedInputsUnreadAtOpeningJoinOnceTheFileReads) {
  w.nPairs = 3;
  w.pairHist.assign(3, {});
  std::filesystem::create_directories(TimecodeWatch::FILE());  // a folder in the file's place
  w.loadMaps();
  EXPECT_TRUE(w.pairOf.empty());
  // Learning's verdict on a pair and a deck, as passes with clear motion give it.
  auto verdict = [&](int pair, int deck, int s) {
    w.score[std::to_string(pair) + "|" + std::to_string(deck)] = s;
    w.learn();
  };
  verdict(1, 1, 4);   // deck 2 gets inputs 3–4
  verdict(1, 1, -2);  // and loses them
  verdict(0, 3, 4);   // deck 4 gets inputs 1–2
  EXPECT_TRUE(std::filesystem::is_directory(TimecodeWatch::FILE()));

  std::filesystem::remove(TimecodeWatch::FILE());
  test::writeFile(TimecodeWatch::FILE(), R"({"Other":{"0":2},"TC Box":{"0":0,"1":1,"2":2}})");
  verdict(0, 3, -2);  // deck 4 loses inputs 1–2: saved, with deck 3 from the file
  EXPECT_EQ(w.pairOf, (std::map<int, int>{{2, 2}}));
  EXPECT_TRUE(w.fus.count(2));
  EXPECT_EQ(score(2, 2), 4);
  EXPECT_EQ(test::readFile(TimecodeWatch::FILE()), R"({"Other":{"0":2},"TC Box":{"2":2}})");
  Strings said;  // without the reading's own lines
  for (const auto& l : lines)
    if (!l.starts_with("DVS: dvs-maps.json ")) said.push_back(l);
  EXPECT_EQ(said, (Strings{"DVS: дека 2 — тайм-код на входах 3–4 «TC Box»",
                           "DVS: не сохранил dvs-maps.json (не прочитан)",
                           "DVS: дека 2 — входы 3–4 больше не её",
                           "DVS: дека 4 — тайм-код на входах 1–2 «TC Box»",
                           "DVS: дека 4 — входы 1–2 больше не её",
                           "DVS: запомненные входы «TC Box»: дека 3 — 5–6"}));
}

// A deck fed at speed 1 from START, with Serato's playhead reported 17 ms behind the record.
class Follow : public Dvs {
 protected:
  void SetUp() override {
    Dvs::SetUp();
    w.pairOf[0] = 0;
    w.fus[0] = DVSFusion();
  }
  void motion(double until, double v = 1) {
    for (; t < until; t += 1) w.fus[0].motion(t, v);
  }
  // One report 50 ms after the previous, Serato's playhead `off` s ahead of the record.
  void rep(double off = 0) {
    motion(r + 1);
    w.report(0, 10 + (r - 17 - START) / 1000 + off, r);
    r += 50;
  }
  double t = START, r = START + 20;
};

TEST_F(Follow, ThreeBadReportsSilenceFiveGoodBringBack) {
  for (int i = 0; i < 20; ++i) rep();
  rep(0.2);
  rep(0.4);
  rep(0.4);  // a good one between does not clear the bad ones
  EXPECT_TRUE(lines.empty());
  rep(0.6);
  EXPECT_EQ(lines, Strings{"DVS: дека 1 не идёт за пластинкой (INT/THRU?) — молчу"});
  EXPECT_TRUE(w.quiet.count(0));

  // Silenced: not streamed, although the fusion still moves.
  clock.advance(std::chrono::milliseconds(static_cast<int64_t>(r - nowMs())));
  w.tick();
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(w.streaming(0));

  lines.clear();
  for (int i = 0; i < 4; ++i) rep(0.6);
  EXPECT_TRUE(lines.empty());
  rep(0.6);
  EXPECT_EQ(lines, Strings{"DVS: дека 1 снова за пластинкой"});
}

TEST_F(Follow, RepeatsDroppedAndReportsBounded) {
  w.report(2, 5, START);
  w.report(2, 5, START + 4.9);
  w.report(2, 5, START + 5);
  w.report(2, 6, START + 6);
  ASSERT_EQ(w.reps[2].size(), 3u);
  w.reps[2].clear();
  for (int i = 0; i < 201; ++i) w.report(2, i, START + i * 10);
  EXPECT_EQ(w.reps[2].size(), 101u);
  EXPECT_EQ(w.reps[2].front().p, 100);
}

TEST_F(Follow, StreamTickSendsMovingDecksOnly) {
  motion(START + 500);
  clock.advance(500ms);
  w.tick();  // no report yet: nothing to predict from
  EXPECT_TRUE(sent.empty());
  w.report(0, 10, START + 483);
  w.tick();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], deckPosition(0, 10 + 0.017, 1, nowMs()));
  EXPECT_TRUE(w.streaming(0));
  EXPECT_FALSE(w.streaming(1));

  // Standing still for 300 decoder outputs ends the stream.
  motion(START + 799, 0);
  w.tick();
  EXPECT_EQ(sent.size(), 2u);
  motion(START + 800, 0);
  w.tick();
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_FALSE(w.streaming(0));
}

TEST_F(Dvs, OpeningFailuresAreLoggedOnce) {
  struct Case {
    std::string name;
    std::optional<AudioInput::Device> dev;
    std::string line;
  };
  const Case cases[] = {
      {"Nope", std::nullopt, "DVS: устройство «Nope» не найдено"},
      {"Mono", AudioInput::Device{{"Mono:out_1"}, 48000}, "DVS: у «Mono» нет входов"},
      {"Slow", AudioInput::Device{{"Slow:out_1", "Slow:out_2"}, 500},
       "DVS: вход «Slow» не открылся: частота 500 Гц не поддерживается"},
  };
  for (const auto& c : cases) {
    lines.clear();
    int asked = 0;
    w.find = [&](const std::string&) {
      ++asked;
      return c.dev;
    };
    w.start(c.name);
    w.start(c.name);  // the same name again: nothing
    EXPECT_EQ(lines, Strings{c.line});
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(w.engine);
  }
}

TEST_F(Dvs, AudioDecodedPerPairStampedAndFused) {
  w.sr = 48000;
  w.decs.assign(2, TCDecoder(48000));
  w.pairOf[1] = 1;
  w.fus[1] = DVSFusion();
  // Pair 0 silent, pair 1 at speed −1, in periods of 1024 frames.
  const int64_t n = 1024;
  for (int b = 0; b < 10; ++b) {
    std::vector<std::vector<float>> ch(4, std::vector<float>(n));
    for (int64_t i = 0; i < n; ++i) {
      const double ph = -2 * std::numbers::pi * 1000 * static_cast<double>(b * n + i) / 48000;
      ch[2][i] = static_cast<float>(0.5 * std::sin(ph));
      ch[3][i] = static_cast<float>(0.5 * std::cos(ph));
    }
    w.audio(START + b * 1024 / 48.0, ch, n);
  }
  EXPECT_EQ(w.samples, 10 * 1024);
  const auto& h = w.pairHist[1];
  ASSERT_GT(h.size(), 200u);
  EXPECT_DOUBLE_EQ(h[0].t, START + 96 / 48.0);
  EXPECT_NEAR(h[1].t - h[0].t, 1, 1e-3);
  EXPECT_NEAR(h.back().v, -1, 0.01);
  EXPECT_TRUE(h.back().ok);
  EXPECT_EQ(w.fus[1].hist.size(), h.size());
  EXPECT_FALSE(w.pairHist[0].back().ok);
  EXPECT_EQ(w.pairHist[0].back().v, 0);
}

TEST(DvsLog, ALineForEveryReportThatHasOneBefore) {
  char tmpl[] = "/tmp/marovek-dvslog-XXXXXX";
  const std::string home = ::mkdtemp(tmpl);
  const char* oldHome = std::getenv("HOME");
  const std::string kept = oldHome ? oldHome : "";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("MAROVEK_DVSLOG", "", 1);
  VirtualClock clock{START};
  TimecodeWatch w;
  ::unsetenv("MAROVEK_DVSLOG");
  ::setenv("HOME", kept.c_str(), 1);
  ASSERT_TRUE(w.dlog);
  w.fus[0] = DVSFusion();
  for (int i = 0; i < 100; ++i) w.fus[0].motion(START + i, 1);
  w.report(0, 10.003, START + 20);
  w.report(0, 10.053, START + 70);
  w.quiet.insert(0);
  w.report(0, 10.2, START + 120);
  const std::string text = test::readFile(home + "/Library/Logs/marovek-dvs.log");
  std::filesystem::remove_all(home);
  const auto nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos) << text;
  EXPECT_EQ(text.substr(0, nl + 1),
            "1700000000070.0 д1 отчёт 10.0530 наш 10.0530 ош 0.0 мс | по 2 отчётам ош 50.0 мс | "
            "v 1.000 задержка 17\n");
  // The straight line through the two reports before predicts 10.103: 97 ms off.
  EXPECT_NE(text.find("отчёт 10.2000 наш 10.1030 ош 97.0 мс | по 2 отчётам ош 97.0 мс"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with(" тихо\n")) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

}  // namespace
}  // namespace marovek
