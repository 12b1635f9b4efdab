#include "tools/core/sensing/JogWatch.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "shared/Support.h"
#include "tests/tools/core/sensing/EqFixture.h"
#include "tools/core/sensing/DeckPosition.h"

namespace marovek {
namespace {

using Strings = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

class Jog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Support::dir(), test::supportDir());
    std::filesystem::remove(JogWatch::FILE());
    w.log = [this](std::string_view s) { lines.emplace_back(s); };
    w.sink = [this](const Bytes& b) { sent.push_back(b); };
    w.clock = [this] { return now; };
    w.playOf = [this](int d) { return play[d]; };
    w.posNowOf = [this](int d) -> std::optional<double> {
      if (!has[d]) return std::nullopt;
      return pos[d];
    };
  }
  void TearDown() override { std::filesystem::remove(JogWatch::FILE()); }

  void cc(double t, int v, int ch = 0, int num = 16, const std::string& src = "Jog") {
    j->feed(src,
            {static_cast<uint8_t>(0xB0 | ch), static_cast<uint8_t>(num), static_cast<uint8_t>(v)},
            t);
  }
  // One scratch of a paused deck: n ticks of +1 from t, 10 ms apart, and Serato's report of
  // the moved playhead 250 ms after the burst began.
  void burst(double t, int n, double k, int deck = 0, int num = 16) {
    for (int i = 0; i < n; ++i) cc(t + 10 * i, 1, 0, num);
    serato[deck] += n * k;
    j->report(deck, serato[deck], t + 250, std::nullopt);
  }
  // The lines said so far that begin so.
  long said(const std::string& head) const {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.starts_with(head); });
  }
  // A watcher that reads jog-maps.json as the core's does, fed and heard as `w` is.
  std::unique_ptr<JogWatch> reading() {
    auto r = std::make_unique<JogWatch>(true);
    r->log = w.log;
    j = r.get();
    return r;
  }

  JogWatch w;
  JogWatch* j = &w;  // the watcher fed
  Strings lines;
  std::vector<Bytes> sent;
  double now = 1'000'000;
  bool play[4] = {};
  bool has[4] = {true, true, true, true};
  double pos[4] = {};
  double serato[4] = {10, 10, 10, 10};
};

TEST_F(Jog, LikelyJogLineAtTheTwoHundredthMessage) {
  for (int i = 0; i < 161; ++i) cc(i, 65);
  for (int i = 161; i < 199; ++i) cc(i, 0);
  EXPECT_TRUE(lines.empty());
  cc(199, 0);
  EXPECT_EQ(lines, Strings{"джог: «Jog» канал 1 CC 16 похож на джог (64 ±n)"});
  cc(200, 65);
  EXPECT_EQ(lines.size(), 1u);
  const auto& st = w.streams.at("Jog|0|16");
  EXPECT_EQ(st.total, 201);
  EXPECT_EQ(st.mid, 162);
  EXPECT_EQ(st.edge, 0);
  EXPECT_EQ(st.cumB, 162 - 39 * 64);
}

TEST_F(Jog, BurstsAndAnchors) {
  struct Case {
    double gap;       // from the burst's last message to the next message
    double reportAt;  // Serato's report, after the burst's last message
    bool anchored;    // an anchor taken at the next message
  };
  for (const Case c : {Case{120, 50, false}, Case{150, 50, false}, Case{150, 200, true},
                       Case{149.9, 200, false}}) {
    JogWatch j;
    j.report(0, 1, -5000, std::nullopt);
    j.feed("Jog", {0xB0, 16, 1}, 0);  // new stream: a burst begins, anchored on the old report
    ASSERT_EQ(j.anchors[0].at("Jog|0|16").t, 0);
    j.report(0, 1.1, c.reportAt, std::nullopt);
    j.feed("Jog", {0xB0, 16, 1}, c.gap);
    const auto& a = j.anchors[0];
    if (c.anchored) {
      ASSERT_TRUE(a.count("Jog|0|16")) << c.gap << " " << c.reportAt;
      EXPECT_EQ(a.at("Jog|0|16").t, c.gap);
      EXPECT_EQ(a.at("Jog|0|16").pos, 1.1);
      EXPECT_EQ(a.at("Jog|0|16").cumA, 1);
    } else if (c.gap >= 150) {
      EXPECT_FALSE(a.count("Jog|0|16")) << c.gap << " " << c.reportAt;
    } else {
      EXPECT_EQ(a.at("Jog|0|16").t, 0) << c.gap;  // still the first burst
    }
  }
}

TEST_F(Jog, LearnsAMapAfterEightBursts) {
  w.report(0, serato[0], -5000, std::nullopt);
  for (int i = 1; i <= 8; ++i) burst(i * 1000.0, 5, 0.003);
  EXPECT_FALSE(w.maps.count(0));  // seven fit points
  cc(9000, 1);
  ASSERT_TRUE(w.maps.count(0));
  const auto& m = w.maps.at(0);
  EXPECT_EQ(m.src, "Jog");
  EXPECT_EQ(m.ch, 0);
  EXPECT_EQ(m.cc, 16);
  EXPECT_FALSE(m.off64);
  EXPECT_NEAR(m.k, 0.003, 1e-12);
  EXPECT_EQ(lines, Strings{"джог деки 1: «Jog» канал 1 CC 16, 0.00300 с/щелчок"});
  auto saved = JogWatch::parseMaps(test::readFile(JogWatch::FILE()));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->at(0), m);
}

// Files made in the support folder beside jog-maps.json: each write of it makes its new
// version there first.
class Writes {
 public:
  Writes() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(fd_, Support::dir().c_str(), IN_CREATE);
  }
  ~Writes() { ::close(fd_); }
  int count() {
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;)
      for (char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        const std::string name = e->len ? e->name : "";
        if (name != "jog-maps.json" && name.find("jog-maps.json") != std::string::npos) ++made_;
        p += sizeof(inotify_event) + e->len;
      }
    return made_;
  }

 private:
  int fd_;
  int made_ = 0;
};

// A map the disk did not take is said once and saved at a later scan, not taken for saved. The
// disk may refuse the write, or the file may be one that could not be read at start: then its
// other decks are there still once it is written.
TEST_F(Jog, AMapThatCouldNotBeSavedIsSavedLater) {
  const JogWatch::Map theirs{"Other", 2, 5, true, 0.004, std::nullopt};
  for (bool unread : {false, true}) {
    SCOPED_TRACE(unread ? "the file unread" : "the write refused");
    lines.clear();
    serato[0] = 10;
    std::filesystem::remove_all(JogWatch::FILE());
    JogWatch passive;
    passive.log = w.log;
    j = &passive;
    std::filesystem::create_directories(JogWatch::FILE());  // a folder in the file's place
    std::unique_ptr<JogWatch> live;
    if (unread) live = reading();  // read while the folder is there
    j->report(0, serato[0], -5000, std::nullopt);
    for (int i = 1; i <= 8; ++i) burst(i * 1000.0, 5, 0.003);
    cc(9000, 1);
    ASSERT_TRUE(j->maps.count(0));
    EXPECT_EQ(said("джог деки 1: «Jog» канал 1 CC 16, 0.00300 с/щелчок"), 1);
    EXPECT_EQ(said("джог: не сохранил jog-maps.json ("), 1) << ::testing::PrintToString(lines);
    if (unread) {
      EXPECT_NE(said("джог: jog-maps.json не прочитан (Is a directory)"), 0);
    }
    j->scan();
    EXPECT_EQ(said("джог: не сохранил jog-maps.json ("), 1);
    std::filesystem::remove(JogWatch::FILE());
    if (unread) test::writeFile(JogWatch::FILE(), JogWatch::mapsText({{1, theirs}}));
    j->scan();
    auto saved = JogWatch::parseMaps(test::readFile(JogWatch::FILE()));
    ASSERT_TRUE(saved) << test::readFile(JogWatch::FILE());
    EXPECT_EQ(saved->at(0), j->maps.at(0));
    if (unread) {
      ASSERT_TRUE(saved->count(1));
      EXPECT_EQ(saved->at(1), theirs);
    } else {
      EXPECT_FALSE(saved->count(1));
    }
    EXPECT_EQ(said("джог деки 1:"), 1);
    EXPECT_EQ(said("джог: не сохранил jog-maps.json ("), 1);
    j = &w;
  }
}

// While the disk refuses the maps, a change of a deck's map is said once and written once: the
// bursts that follow and teach the same map say nothing and write nothing, the scan tries the
// write again without saying the map again, and the next change is said and written once.
TEST_F(Jog, AChangedMapIsSaidAndWrittenOncePerChangeWhileTheDiskRefuses) {
  const JogWatch::Map old{"Jog", 0, 16, false, 0.002, std::nullopt};
  const JogWatch::Map other{"Other", 2, 5, true, 0.004, std::nullopt};
  test::writeFile(JogWatch::FILE(), JogWatch::mapsText({{0, old}, {1, other}}));
  auto live = reading();
  ASSERT_EQ(live->maps.at(0), old);
  std::filesystem::remove(JogWatch::FILE());
  std::filesystem::create_directories(JogWatch::FILE());  // the disk refuses it from now on
  Writes writes;

  live->report(0, serato[0], -5000, std::nullopt);
  double t = 0;
  for (int i = 0; i < 40; ++i) burst(t += 1000, 5, 0.003);
  EXPECT_EQ(said("джог деки 1: "), 1) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines.front(), "джог деки 1: «Jog» канал 1 CC 16, 0.00300 с/щелчок");
  EXPECT_EQ(writes.count(), 1);
  live->scan();  // tried again, not said again
  EXPECT_EQ(writes.count(), 2);
  EXPECT_EQ(said("джог деки 1: "), 1);

  // Twice the speed: the fitted slope moves past 3 % of the one said at the second burst.
  for (int i = 0; i < 3; ++i) burst(t += 1000, 5, 0.006);
  EXPECT_EQ(said("джог деки 1: "), 2) << ::testing::PrintToString(lines);
  EXPECT_EQ(writes.count(), 3);

  std::filesystem::remove(JogWatch::FILE());
  live->scan();
  auto saved = JogWatch::parseMaps(test::readFile(JogWatch::FILE()));
  ASSERT_TRUE(saved) << test::readFile(JogWatch::FILE());
  EXPECT_EQ(*saved, live->maps);
  EXPECT_EQ(saved->at(1), other);
  EXPECT_EQ(said("джог деки 1: "), 2);
  EXPECT_EQ(said("джог: не сохранил jog-maps.json ("), 1);
}

TEST_F(Jog, PlayingOrNoisyDecksTeachNothing) {
  play[0] = true;
  w.report(0, serato[0], -5000, std::nullopt);
  for (int i = 1; i <= 12; ++i) burst(i * 1000.0, 5, 0.003);
  EXPECT_FALSE(w.maps.count(0));
}

TEST_F(Jog, SmallChangesOfKStaySilent) {
  struct Case {
    double saved;
    bool logged;
  };
  for (const Case c : {Case{0.003 * 1.02, false}, Case{0.003 * 1.04, true}}) {
    JogWatch j;
    Strings got;
    j.log = [&](std::string_view s) { got.emplace_back(s); };
    j.setMap(0, {"Jog", 0, 16, false, c.saved, 36});
    j.savedK[0] = c.saved;
    std::filesystem::remove(JogWatch::FILE());
    j.report(0, 10, -5000, std::nullopt);
    double s = 10;
    for (int i = 1; i <= 9; ++i) {
      for (int n = 0; n < 5; ++n) j.feed("Jog", {0xB0, 16, 1}, i * 1000.0 + 10 * n);
      s += 0.015;
      j.report(0, s, i * 1000.0 + 250, std::nullopt);
    }
    EXPECT_NEAR(j.maps.at(0).k, 0.003, 1e-12);
    EXPECT_EQ(j.maps.at(0).touch, 36);  // the same stream keeps its touch note
    EXPECT_EQ(got.size(), c.logged ? 1u : 0u) << c.saved;
    EXPECT_EQ(std::filesystem::exists(JogWatch::FILE()), c.logged);
  }
}

TEST_F(Jog, TouchNoteFoundAndClearedByANewStream) {
  w.setMap(0, {"Jog", 0, 16, false, 0.003, std::nullopt});
  w.feed("Jog", {0x90, 54, 127}, 0);  // held while the jog turns
  w.feed("Jog", {0x90, 55, 127}, 0);  // another note, released early
  w.feed("Jog", {0x80, 55, 0}, 1);
  for (int i = 0; i < 200; ++i) cc(2 + i, 1);
  w.feed("Jog", {0x90, 54, 0}, 300);  // velocity 0: a release, which looks for the note
  ASSERT_EQ(w.maps.at(0).touch, 54);
  EXPECT_EQ(lines.back(), "джог деки 1: касание — нота 54");
  // Learning a map on another controller drops the note; that stream has too few ticks for
  // a new one.
  w.report(0, serato[0], 1000, std::nullopt);
  for (int i = 1; i <= 9; ++i) burst(1000 + i * 1000.0, 5, 0.003, 0, 17);
  EXPECT_EQ(w.maps.at(0).cc, 17);
  EXPECT_EQ(w.maps.at(0).touch, std::nullopt);
}

TEST(JogMaps, FileEntries) {
  struct Case {
    std::string text;
    std::vector<int> decks;  // none: unreadable
    bool readable = true;
  };
  const std::string e = R"({"src":"J","ch":1,"cc":2,"off64":true,"k":0.01)";
  for (const Case& c : std::vector<Case>{
           {"{\"0\":" + e + ",\"touch\":5}}", {0}},
           {"{\"7\":" + e + "},\"x\":" + e + "},\"3\":" + e + "}}", {3}},
           {"{\"+1\":" + e + "}}", {1}},
           {R"({"0":{"src":"J","ch":1,"cc":2,"off64":true}})", {}, false},
           {R"({"0":{"src":"J","ch":16,"cc":2,"off64":true,"k":1}})", {}},
           {R"({"0":{"src":"J","ch":1,"cc":128,"off64":true,"k":1}})", {}},
           {R"({"0":{"src":"J","ch":1,"cc":2,"off64":true,"k":-1}})", {}},
           {R"({"0":{"src":"J","ch":1,"cc":2,"off64":true,"k":0}})", {}},
           {"[]", {}, false},
           {"", {}, false},
       }) {
    const auto m = JogWatch::parseMaps(c.text);
    ASSERT_EQ(m.has_value(), c.readable) << c.text;
    if (!m) continue;
    std::vector<int> decks;
    for (const auto& [d, map] : *m) decks.push_back(d);
    EXPECT_EQ(decks, c.decks) << c.text;
  }
  auto m = JogWatch::parseMaps("{\"2\":" + e + "}}");
  EXPECT_EQ(m->at(2), (JogWatch::Map{"J", 1, 2, true, 0.01, std::nullopt}));
  EXPECT_EQ(JogWatch::parseMaps(JogWatch::mapsText(*m)), m);
  m = JogWatch::parseMaps("{\"0\":" + e + ",\"touch\":5}}");
  EXPECT_EQ(m->at(0).touch, 5);
}

// ---- the estimator ----

TEST_F(Jog, FirstTickSendsThenEveryEighth) {
  w.setMap(0, {"Jog", 0, 16, false, 0.003, 54});
  pos[0] = 5;
  w.feed("Jog", {0x90, 54, 127}, now);  // touched: the deck runs while the jog stands
  std::vector<int> sentAt;
  for (int i = 0; i < 20; ++i) {
    w.step(now);
    if (!sent.empty()) {
      sentAt.push_back(i);
      sent.clear();
    }
    now += 2;
  }
  EXPECT_EQ(sentAt, (std::vector<int>{0, 8, 16}));
  EXPECT_TRUE(w.est[0].active);
}

TEST_F(Jog, TicksWhilePlayingCountLittleUntilLetGo) {
  w.setMap(0, {"Jog", 0, 16, false, 0.01, 54});
  play[0] = true;
  cc(now, 1);
  cc(now + 1, 127);
  ASSERT_EQ(w.est[0].msgs.size(), 2u);
  EXPECT_DOUBLE_EQ(w.est[0].msgs[0].v, 0.029 * 0.01);
  EXPECT_DOUBLE_EQ(w.est[0].msgs[1].v, -0.036 * 0.01);
  w.feed("Jog", {0x90, 54, 127}, now + 2);
  w.step(now + 2);
  w.feed("Jog", {0x80, 54, 0}, now + 3);
  w.step(now + 4);  // let go while playing: spinning
  EXPECT_TRUE(w.est[0].spinning);
  cc(now + 5, 3);
  cc(now + 6, 126);
  EXPECT_DOUBLE_EQ(w.est[0].msgs.back().v, -2 * 0.01);
  EXPECT_DOUBLE_EQ(w.est[0].msgs[w.est[0].msgs.size() - 2].v, 3 * 0.01);
}

TEST_F(Jog, ReportsAgainstTheModel) {
  struct Case {
    double off;
    bool active;
    double target;
  };
  for (const Case c : {Case{0.4, true, 0.4 * 0.6}, Case{0.6, false, 0}}) {
    JogWatch j;
    j.posNowOf = [](int) -> std::optional<double> { return 5.0; };
    j.clock = [] { return 0.0; };
    j.touch(0, true, 1000);
    j.step(1000);
    j.step(1010);
    j.report(0, 5 + c.off, 1020, std::nullopt);
    EXPECT_EQ(j.est[0].active, c.active) << c.off;
    EXPECT_NEAR(j.est[0].corrTarget, c.target, 1e-12) << c.off;
  }
}

TEST_F(Jog, RepeatedReportsDropped) {
  w.report(1, 3, 1000, std::nullopt);
  w.report(1, 3, 1003, std::nullopt);
  EXPECT_EQ(w.lastRep.at(1).t, 1000);
  w.report(1, 3, 1006, std::nullopt);
  EXPECT_EQ(w.lastRep.at(1).t, 1006);
}

TEST_F(Jog, RelayOffTheMotorRate) {
  setenv("MAROVEK_RELAYLAG", "40", 1);
  ASSERT_DOUBLE_EQ(JogWatch::relayLag(), 0.04);
  play[2] = true;
  w.report(2, 10, 1000, 1.0);
  w.report(2, 10.02, 1020, 1.0);
  EXPECT_TRUE(sent.empty());  // at the motor rate
  w.report(2, 10.05, 1040, 1.5);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], deckPosition(2, 10.05 - 0.06, 1.5, 1040));
  bool ext = true;
  w.external = [&](int) { return ext; };
  w.report(2, 10.08, 1060, 1.5);
  EXPECT_EQ(sent.size(), 1u);  // streamed elsewhere
}

}  // namespace
}  // namespace marovek

namespace marovek {
namespace {

TEST_F(Jog, ExternalDeckGetsNothing) {
  w.setMap(0, {"Jog", 0, 16, false, 0.003, 54});
  w.external = [](int d) { return d == 0; };
  for (int i = 0; i < 10; ++i) {
    cc(now, 1);
    w.step(now);
    now += 2;
  }
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(w.est[0].active);  // left alone: not stopped either
}

TEST_F(Jog, UnusableSettingsFallBack) {
  struct Case {
    const char* gain;
    const char* tau;
    double wantGain, wantTau;
  };
  for (const Case c : {Case{"nan", "inf", 0.6, 50}, Case{"0.3", "-5", 0.3, 0},
                       Case{"x", "0", 0.6, 0}, Case{"-inf", "20", 0.6, 20}}) {
    setenv("JOG_GAIN", c.gain, 1);
    setenv("JOG_TAU", c.tau, 1);
    JogWatch j;
    EXPECT_EQ(j.corrGain, c.wantGain) << c.gain;
    EXPECT_EQ(j.corrTau, c.wantTau) << c.tau;
    if (c.wantTau == 0) {
      // Two ticks at the same moment with an immediate correction stay finite.
      Bytes last;
      j.sink = [&](const Bytes& b) { last = b; };
      j.posNowOf = [](int) -> std::optional<double> { return 2.0; };
      j.clock = [] { return 100.0; };
      j.touch(0, true, 100);
      j.est[0].corrTarget = 0.1;
      j.step(100);
      j.step(100);
      EXPECT_DOUBLE_EQ(j.est[0].corr, 0.1);
      EXPECT_EQ(last, deckPosition(0, 2.1, 0, 100));
    }
  }
  unsetenv("JOG_GAIN");
  unsetenv("JOG_TAU");
}

// The debug log on a fresh home: its folder is made (this user's alone) and the log opened.
TEST(JogLog, FreshHomeGetsTheFolderAndTheLines) {
  char t[] = "/tmp/jog-home-XXXXXX";
  const std::string home = ::mkdtemp(t);
  const char* saved = std::getenv("HOME");
  const std::string keep = saved ? saved : "";
  setenv("HOME", home.c_str(), 1);
  setenv("MAROVEK_JOGLOG", "1", 1);
  { JogWatch j; }
  unsetenv("MAROVEK_JOGLOG");
  if (saved) setenv("HOME", keep.c_str(), 1);
  else unsetenv("HOME");
  namespace fs = std::filesystem;
  const std::string logs = home + "/Library/Logs";
  for (const std::string& dir : {home + "/Library", logs})
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
  EXPECT_TRUE(fs::is_regular_file(logs + "/marovek-jog.log")) << "no jog log";
  fs::remove_all(home);
}

}  // namespace
}  // namespace marovek

namespace marovek {
namespace {

TEST(JogSources, NamesAndFilters) {
  auto ep = [](MidiRef ref, const char* name, uint32_t id = 0) {
    MidiEndpoint e;
    e.ref = ref;
    e.name = name;
    e.uniqueId = id;
    return e;
  };
  const std::vector<MidiEndpoint> present{
      ep(1, "MAROVEK Jog"), ep(2, "KQ Link"),    ep(3, "KQx"),         ep(4, "My iPhone"),
      ep(5, "iPad Pro"),    ep(6, ""),           ep(7, "Jog", 0x12),   ep(8, "Jog", 0xffffffff),
      ep(9, "DDJ-FLX4"),    ep(10, "Marovek x"), ep(11, "Solo", 0x99),
  };
  Strings got;
  for (const auto& [e, name] : JogWatch::toConnect(present, {9}))
    got.push_back(std::to_string(e.ref) + " " + name);
  EXPECT_EQ(got, (Strings{"3 KQx", "7 Jog #12", "8 Jog #ffffffff", "10 Marovek x", "11 Solo"}));
}

}  // namespace
}  // namespace marovek
