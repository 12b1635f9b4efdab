// The browse knob, the steps and the chase on a virtual clock: batches as they reach the
// Bridge, positions from fakes or from the simulator's model.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "tests/tools/core/nav/JobsUtil.h"
#include "tools/core/library/Files.h"

namespace marovek::test {
namespace {

using Strings = std::vector<std::string>;

// The rows a knob batch moves when every message counts as it says.
int knobRows(const JobsFixture::Batch& b) {
  // The third value of a message is a signed turn in seven bits: below 64 it is rows down,
  // otherwise v − 128. So 65 is −63 and 124 is −4, and the messages 65, 65, 124 add up to −130.
  int rows = 0;
  for (const JS& m : *b.obj["midi"]->array()) {
    const int v = static_cast<int>(*(*m.array())[2].number());
    rows += v < 64 ? v : -(128 - v);
  }
  return rows;
}

// Steps of a step batch: +1 per press down, -1 per press up.
int stepRows(const JobsFixture::Batch& b) {
  // Only presses (value 127) are counted; each step also has a release, which would otherwise
  // double the result.
  int rows = 0;
  for (const JS& m : *b.obj["midi"]->array()) {
    const auto& a = *m.array();
    if (*a[2].number() == 127) rows += *a[1].number() == 61 ? 1 : -1;
  }
  return rows;
}

// The cursor here is the plain number pos. Nothing moves it unless a test's onBatch does, so a
// test without one plays a Serato that ignores the knob.
class Knob : public ::testing::Test, public JobsFixture {
 protected:
  void SetUp() override { start(); }
  int pos = 0;
  // Reads pos at each call, so the navigator sees every change; fixed() below gives a position
  // that does not react to anything.
  Lib::Pos at() {
    return [this] { return pos; };
  }
  Lib::Pos fixed(int v) {
    return [v] { return v; };
  }
};

// A message carries at most 63 rows, so −130 needs three. jump() returns the time until its last
// message plays, 2 × 80 = 160 ms, while knobFreeAt also covers the gap after it, 3 × 80 = 240 ms.
// Later jumps and bursts queue behind knobFreeAt.
TEST_F(Knob, JumpsAndBurstsShareOneTimeline) {
  EXPECT_EQ(lib->jump(0), 0);
  EXPECT_TRUE(batches.empty());
  EXPECT_EQ(lib->knobFreeAt, 0);

  const double t0 = Lib::monoMs();
  EXPECT_EQ(lib->jump(-130), 160);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].obj.text(), R"({"midi":[[188,26,65],[188,26,65],[188,26,124]],"gap":80})");
  EXPECT_EQ(lib->knobFreeAt, t0 + 240);

  run(1000);
  batches.clear();
  EXPECT_EQ(lib->jump(10), 0);
  run(10);
  EXPECT_EQ(lib->jump(10), 70);  // waits for the first batch's 80 ms
  EXPECT_EQ(batches.size(), 1u);
  run(69);
  EXPECT_EQ(batches.size(), 1u);
  run(1);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[1].at - batches[0].at, 80);

  run(1000);
  batches.clear();
  const double t1 = Lib::monoMs();
  lib->burst(1, 3);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].obj.text(), R"({"midi":[[188,26,63],[188,26,63],[188,26,63]],"gap":15})");
  // Three messages 15 ms apart take 45 ms, and another 80 ms pass before the knob is free again:
  // 125 ms.
  EXPECT_EQ(lib->knobFreeAt, t1 + 125);
  lib->burst(-1, 1);  // behind the first burst
  EXPECT_EQ(batches.size(), 1u);
  run(125);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[1].midi(), "[[188,26,65]]");

  // A wall-clock step back holds nothing: the timeline is monotonic.
  run(1000);
  batches.clear();
  lib->jump(63);
  clock.setWallMs(nowMs() - 3600000);
  lib->jump(63);
  run(80);
  EXPECT_EQ(batches.size(), 2u);
}

// Up to 189 rows, three full messages, a plain jump is used; one row more switches to a burst. The
// burst is planned as 63 × (1 + (n − 1) × accel) rows and should not pass the target: at factor 1,
// fifteen messages make 945 of 1000 rows, and sixteen would make 1008.
TEST_F(Knob, CoarseBurstsArePlannedFromTheLearntAcceleration) {
  struct Case {
    int distance;
    double accel;
    int gap;   // of the first batch: 15 for a burst, 80 for a plain jump
    size_t n;  // its messages
  } cases[] = {{189, 4.0, 80, 3}, {190, 4.0, 15, 2}, {1000, 1.0, 15, 15}};
  for (const auto& c : cases) {
    batches.clear();
    lib->knobAccel = c.accel;
    EXPECT_EQ(jumpTo("трек #1", fixed(c.distance), fixed(0)), false);  // nothing moves
    ASSERT_FALSE(batches.empty());
    EXPECT_EQ(batches[0].gap(), c.gap) << c.distance;
    EXPECT_EQ(batches[0].size(), c.n) << c.distance;
    // Lets the knob's timeline run free, so that the next case's first batch is sent at once.
    run(1000);
  }
}

// The burst for 300 rows has two messages. The first counts as 63 rows and the rest is credited to
// the second: 400 rows give (400 − 63) / 63 ≈ 5.35. The result is kept between 1 and 8, so 600
// rows give 8 and 100 give 1. A move of just 63 shows no acceleration, and the old factor stays.
TEST_F(Knob, AccelerationIsLearntFromABurstsMove) {
  struct Case {
    int moved;
    double accel;
  } cases[] = {{400, 337.0 / 63}, {600, 8}, {100, 1}, {63, 4}};
  for (const auto& c : cases) {
    lib->knobAccel = 4;
    pos = 0;
    bool first = true;
    onBatch = [&](const Batch& b) {
      if (b.gap() == 15 && first) pos += c.moved;
      first = false;
    };
    jumpTo("трек #1", fixed(300), at());
    EXPECT_NEAR(lib->knobAccel, c.accel, 1e-9) << c.moved;
    run(1000);
  }
}

// Two corrections are allowed. With the misses 2, 1, 1 the cursor goes 42 → 41 → 41, and the third
// miss ends in false without a log line.
TEST_F(Knob, JumpToCountsItsCorrections) {
  struct Case {
    std::vector<int> misses;  // per knob batch: rows past the planned landing
    std::optional<bool> result;
    std::string line;  // "" for none
  } cases[] = {
      {{0}, true, "LIBRARY: трек #40 — ручкой"},
      {{2, 0}, true, "LIBRARY: трек #40 — ручкой (поправок: 1)"},
      {{2, 1, 0}, true, "LIBRARY: трек #40 — ручкой (поправок: 2)"},
      {{2, 1, 1}, false, ""},
  };
  for (const auto& c : cases) {
    pos = 0;
    size_t k = 0;
    logs.clear();
    msgs.clear();
    // Adds the batch's own rows plus the planned miss, and k counts the batches that used one.
    // Comparing k with the size of the list shows that no attempt was left out.
    onBatch = [&](const Batch& b) { pos += knobRows(b) + (k < c.misses.size() ? c.misses[k++] : 0); };
    EXPECT_EQ(jumpTo("трек #40", fixed(40), at()), c.result);
    EXPECT_EQ(k, c.misses.size());
    if (c.line.empty()) {
      EXPECT_FALSE(logged("LIBRARY: трек #40"));
    } else {
      EXPECT_EQ(logs, Strings{c.line});
    }
    EXPECT_EQ(texts(), Strings{R"({"k":"sel","i":-1,"c":1})"});  // confirmed once, at the end
    run(1000);
  }
  // Already there: nothing is sent and nothing confirmed.
  batches.clear();
  logs.clear();
  EXPECT_EQ(jumpTo("трек #40", fixed(40), fixed(40)), true);
  EXPECT_TRUE(batches.empty());
  EXPECT_EQ(logs, Strings{"LIBRARY: трек #40 — ручкой"});
  EXPECT_TRUE(texts().empty());
  // Unknown positions: false without a line.
  logs.clear();
  EXPECT_EQ(jumpTo("трек #40", fixed(40), fixed(-1)), false);
  EXPECT_TRUE(logs.empty());
}

// A single failure is forgiven; the second in a row sets jumpDead, and for a minute jumpTo()
// returns false without sending anything. After that the knob gets another try.
TEST_F(Knob, ADeadKnobIsLeftAloneForAMinuteWhenOnlyTheWatcherFollows) {
  // Called before each timed attempt, because the clock moves on while a jump waits and the stamps
  // from the last call grow old.
  auto watcher = [&] {
    lib->watchProc = 1;
    lib->watchRunning = true;
    lib->watchFocusAt = nowMs();
    lib->watchSeen = nowMs();
  };
  watcher();
  EXPECT_EQ(jumpTo("трек #50", fixed(50), fixed(0)), false);
  EXPECT_EQ(logs.back(), "LIBRARY: ручка браузера не сдвинула курсор — попробую ещё раз в следующий раз");
  EXPECT_FALSE(lib->jumpDead);
  watcher();
  EXPECT_EQ(jumpTo("трек #50", fixed(50), fixed(0)), false);
  EXPECT_EQ(logs.back(),
            "LIBRARY: ручка браузера не двигает курсор 2 раза подряд (Serato не перезапускали после "
            "обновления маппинга?) — минуту по-старому");
  EXPECT_TRUE(lib->jumpDead);
  const size_t sent = batches.size();
  std::optional<bool> got;
  // Started without advancing the clock, so a result that is already there proves that the dead
  // knob costs no waiting.
  awaitBool(lib->jumpTo("трек #50", fixed(50), fixed(0), std::nullopt), &got);
  EXPECT_EQ(got, false);  // at once
  EXPECT_EQ(batches.size(), sent);
  run(59000);
  watcher();
  EXPECT_EQ(jumpTo("трек #50", fixed(50), fixed(0)), false);
  EXPECT_EQ(batches.size(), sent);
  // 59 s plus 1.5 s passes the minute since the knob was declared dead, so this attempt sends one
  // batch again.
  run(1500);
  watcher();
  EXPECT_EQ(jumpTo("трек #50", fixed(50), fixed(0)), false);
  EXPECT_EQ(batches.size(), sent + 1);  // live again after 60 s
  // This fixture has no TearDown() to lower the flag, so each test that raises it has to do so
  // itself.
  lib->watchRunning = false;
}

// With a watcher whose reading follows the screen, a move that missed is corrected once its
// wait ends, as without a watcher: only a reading that trails the screen is waited for.
TEST_F(Knob, AMissSeenByAWatcherThatKeepsUpIsCorrectedAtOnce) {
  lib->watchProc = 1;
  lib->watchRunning = true;
  lib->watchFocusAt = nowMs();
  lib->watchSeen = nowMs();
  int k = 0;
  // The first batch lands two rows too far, on 42, and later ones land exactly, so the one
  // correction expected is −2.
  onBatch = [&](const Batch& b) { pos += knobRows(b) + (k++ == 0 ? 2 : 0); };
  EXPECT_EQ(jumpTo("трек #41", fixed(40), at()), true);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_LE(batches[1].at - batches[0].at, 400 + 15);  // one message: played at once, then 400 ms
  EXPECT_EQ(knobRows(batches[1]), -2);
  lib->watchRunning = false;
}

// In database mode an unmoved knob neither counts towards jumpFails nor sets jumpDead. The line
// gives the details instead, and missing values print as "?" for the crate and "nil" for sel. The
// expected crate stays in jumpExpect after the failure.
TEST_F(Knob, WithTheDatabaseAnUnmovedKnobIsOnlyLogged) {
  lib->db = true;
  SeratoDB::Active act;
  act.sel = 77;
  lib->dbAct = act;
  lib->crate = Lib::OpenCrate{"Deep", "Deep", false, false, {}};
  EXPECT_EQ(jumpTo("трек #135", fixed(135), fixed(5), std::string("Deep")), false);
  EXPECT_EQ(logs.back(), "LIBRARY: трек #135 — ручка +130: курсор 5 → 5 (цель 135), крейт Deep, sel 77");
  EXPECT_FALSE(lib->jumpDead);
  EXPECT_EQ(lib->jumpFails, 0);
  ASSERT_TRUE(lib->jumpExpect);
  EXPECT_EQ(lib->jumpExpect->id, "Deep");
  lib->dbAct->sel.reset();
  lib->crate.reset();
  jumpTo("трек #1", fixed(1), fixed(70));
  EXPECT_EQ(logs.back(), "LIBRARY: трек #1 — ручка -69: курсор 70 → 70 (цель 1), крейт ?, sel nil");
}

// One call sends at most 40 steps and returns how many it sent, so −55 becomes 40 presses with
// their releases, 80 messages. Zero steps still send a batch, with an empty list.
TEST_F(Knob, StepsAndTheirPace) {
  EXPECT_EQ(lib->sendSteps(-55), 40);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].size(), 80u);
  EXPECT_EQ(stepRows(batches[0]), -40);
  EXPECT_EQ((*batches[0].obj["midi"]->array())[0].text(), "[156,60,127]");
  EXPECT_EQ((*batches[0].obj["midi"]->array())[1].text(), "[156,60,0]");
  EXPECT_EQ(batches[0].gap(), 30);
  EXPECT_EQ(lib->sendSteps(0), 0);
  EXPECT_EQ(batches.back().obj.text(), R"({"midi":[],"gap":30})");
  EXPECT_EQ(lib->sendSteps(2), 2);
  EXPECT_EQ(batches.back().midi(), "[[156,61,127],[156,61,0],[156,61,127],[156,61,0]]");

  // The pace slows by half when too few steps landed: 17 of 20 is good enough, while 16 of 20
  // turns 30 into 45, and 45 becomes 67.5, rounded to 68. Three steps are too few to judge by, and
  // 150 is the upper limit.
  struct Case {
    int gap, sent, landed, after;
  } cases[] = {{30, 3, 0, 30}, {30, 20, 17, 30}, {30, 20, 16, 45}, {45, 8, 1, 68}, {150, 20, 0, 150}};
  for (const auto& c : cases) {
    lib->stepGap = c.gap;
    // No support folder yet: made when the gap is saved.
    std::filesystem::remove_all(std::filesystem::path(Lib::STEP_FILE()).parent_path());
    logs.clear();
    lib->stepTune(c.sent, c.landed);
    EXPECT_EQ(lib->stepGap, c.after);
    if (c.after == c.gap) {
      EXPECT_TRUE(logs.empty());
      EXPECT_FALSE(std::filesystem::exists(Lib::STEP_FILE()));
    } else {
      EXPECT_EQ(logs, Strings{"LIBRARY: Serato успел " + std::to_string(c.landed) + " из " +
                              std::to_string(c.sent) + " шагов — темп реже: " + std::to_string(c.after) +
                              " мс"});
      EXPECT_EQ(Library::readFile(Lib::STEP_FILE()),
                std::optional<std::string>("{\"gap\":" + std::to_string(c.after) + "}"));
    }
  }
}

// The return values stay the same without a receiver, so callers still wait the right time: 100
// rows are two messages, 63 and 37, with one gap of 80 ms.
TEST_F(Knob, WithoutABridgeStepsAreCountedAndNothingIsSent) {
  lib->toBridge = nullptr;  // and the core has no Wi-Fi side
  EXPECT_EQ(lib->sendSteps(7), 7);
  EXPECT_EQ(lib->jump(100), 80);
  EXPECT_TRUE(batches.empty());
}

// ---- on the simulator's model ----

class KnobOnModel : public Knob {
 protected:
  // Setting model makes the recorder play each batch into the simulator before the test's onBatch
  // sees it. The list of 10000 tracks is long enough that its end cannot stop a move of a thousand
  // rows.
  void SetUp() override {
    Knob::SetUp();
    sim.tracks.clear();
    for (int i = 0; i < 10000; ++i) sim.tracks.push_back({i + 1, "T" + std::to_string(i), "A", 120});
    sim.setVisibleRows(20, 30);
    sim.setCursor(sim::SeratoModel::List::Tracks, 0);
    model = &sim;
  }
  Lib::Pos cursor() {
    return [this] { return sim.cursor(sim::SeratoModel::List::Tracks); };
  }
  sim::SeratoModel sim;
};

TEST_F(KnobOnModel, AHundredAndThirtyRowsDownLandInThreeMessages) {
  // The tracks are numbered from 1, so row 130 is track 131, and that is the number the
  // confirmation to the phone has to carry.
  lib->cur = 131;
  EXPECT_EQ(jumpTo("трек #131", fixed(130), cursor()), true);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].midi(), "[[188,26,63],[188,26,63],[188,26,4]]");
  EXPECT_EQ(sim.cursor(sim::SeratoModel::List::Tracks), 130);
  EXPECT_EQ(texts(), (Strings{R"({"k":"sel","i":-1,"c":1})", R"({"k":"cur","n":131,"c":1})"}));
}

// A burst planned on the first guess of the acceleration, then one jump of what is left after
// the rows Serato's build-up moved, from which the acceleration is learnt.
TEST_F(KnobOnModel, AThousandRowsTakeOneBurstAndOneJump) {
  // At the first guess of 4, four messages are planned as 63 × 13 = 819 rows, while five would
  // make 1071 and pass the target. What the model really moved is added up here from its own
  // factors, and the jump must cover exactly the rest.
  int bursted = 0;
  onBatch = [&](const Batch& b) {
    if (b.gap() == 15)
      bursted = 63 * static_cast<int>(1 + sim.knobFactor(15, 1) + sim.knobFactor(15, 2) +
                                      sim.knobFactor(15, 3));
  };
  EXPECT_EQ(jumpTo("трек #1001", fixed(1000), cursor()), true);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].obj.text(), R"({"midi":[[188,26,63],[188,26,63],[188,26,63],[188,26,63]],"gap":15})");
  EXPECT_EQ(knobRows(batches[1]), 1000 - bursted);
  EXPECT_EQ(batches[1].gap(), 80);
  EXPECT_DOUBLE_EQ(lib->knobAccel, (bursted - 63) / (3 * 63.0));
  EXPECT_TRUE(logged("LIBRARY: трек #1001 — ручкой"));
}

TEST_F(KnobOnModel, AnIgnoredKnobGivesBothDeadKnobLines) {
  sim.ignoreKnob = true;
  // Two rounds, because the first failure gives just the line about trying again and the second
  // gives the one that declares the knob dead.
  for (int i = 0; i < 2; ++i) {
    lib->watchProc = 1;
    lib->watchRunning = true;
    lib->watchFocusAt = nowMs();
    lib->watchSeen = nowMs();
    EXPECT_EQ(jumpTo("трек #101", fixed(100), cursor()), false);
  }
  EXPECT_TRUE(logged("LIBRARY: ручка браузера не сдвинула курсор"));
  EXPECT_TRUE(logged("LIBRARY: ручка браузера не двигает курсор 2 раза подряд"));
  lib->watchRunning = false;
}

// The real watcher reads the highlighted row's number some frames after the screen shows it,
// and a fast move is read on the way: the cursor the navigator sees trails the model's by
// `lag` ms, sampled as the watcher's frames are.
class KnobBehindTheWatcher : public KnobOnModel {
 protected:
  void SetUp() override {
    KnobOnModel::SetUp();
    sim.knob = sim::SeratoModel::Knob::Curve;
    sim.tracks.resize(400);
    lib->watchProc = 1;
    lib->watchRunning = true;
    lib->watchFocusAt = nowMs();
    onFrame();
  }
  void TearDown() override { lib->watchRunning = false; }
  // One frame of the watcher: notes the row with its time, renews watchSeen so that the watcher
  // keeps counting as alive, and schedules the next frame 66 ms later.
  void onFrame() {
    seen.emplace_back(Lib::monoMs(), sim.cursor(sim::SeratoModel::List::Tracks));
    lib->watchSeen = nowMs();
    // The frames stop with the fixture: the main queue outlives it, and the next test's too.
    Queue::main().asyncAfter(std::chrono::milliseconds(66),
                             [this, alive = std::weak_ptr<int>(alive_)] {
                               if (!alive.expired()) onFrame();
                             });
  }
  // Returns the newest sample that is at least lag ms old, or the very first one while none is old
  // enough.
  Lib::Pos read() {
    return [this] {
      int at = seen.front().second;
      for (const auto& [when, row] : seen)
        if (when <= Lib::monoMs() - lag) at = row;
      return at;
    };
  }
  double lag = 900;
  std::vector<std::pair<double, int>> seen;
  // Held by the fixture alone; the scheduled frames keep a weak reference and stop once it is
  // gone, before they touch the destroyed fixture.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

TEST_F(KnobBehindTheWatcher, AKnobMoveIsJudgedOnceTheWatcherCaughtUp) {
  sim.setCursor(sim::SeratoModel::List::Tracks, 9);
  // Longer than the 900 ms lag, so the delayed reading shows the new starting row before the move
  // begins.
  run(1000);
  EXPECT_EQ(jumpTo("трек #310", fixed(309), read()), true);
  EXPECT_EQ(sim.cursor(sim::SeratoModel::List::Tracks), 309);
  EXPECT_FALSE(logged("LIBRARY: ручка браузера не сдвинула курсор"));
  EXPECT_EQ(lib->jumpFails, 0);
  EXPECT_GT(lib->knobAccel, 4);  // the curve's factor at 15 ms is about 5
}

// Nineteen steps are sent, and for a while the reading shows none or some of them. Judging too
// early would look like lost steps and slow the pace, or lead to extra steps and an overshoot.
TEST_F(KnobBehindTheWatcher, AChaseJudgesABatchOnceTheWatcherCaughtUp) {
  sim.setCursor(sim::SeratoModel::List::Tracks, 20);
  run(1000);
  int done = 0;
  lib->chase("трек #40", fixed(39), read(), [&] { ++done; });
  run(20000);
  EXPECT_EQ(done, 1);
  EXPECT_EQ(sim.cursor(sim::SeratoModel::List::Tracks), 39);
  EXPECT_EQ(lib->stepGap, 30);  // Serato took every step
  EXPECT_FALSE(logged("LIBRARY: доезд (трек #40) — проскочил"));
}

// ---- chase ----

class Chase : public Knob {};

// The callback runs inside chase() itself, before any clock step, and nothing is sent.
TEST_F(Chase, OnTheTargetAtOnce) {
  int done = 0;
  pos = 7;
  lib->chase("трек #8", fixed(7), at(), [&] { ++done; });
  EXPECT_EQ(done, 1);
  EXPECT_EQ(logs, Strings{"LIBRARY: доезд (трек #8) — на месте"});
  EXPECT_TRUE(batches.empty());
}

// At most 40 steps go out per batch, so 100 rows take 40, 40 and 20. A step is two messages, so
// playing 40 of them takes 2 × 40 × 30 = 2400 ms, and 200 ms of margin follow before the next
// batch.
TEST_F(Chase, BatchesAreJudgedOnlyOnceMovedAndPlayed) {
  sim::SeratoModel sim;
  sim.tracks.resize(200);
  sim.setVisibleRows(20, 30);
  sim.setCursor(sim::SeratoModel::List::Tracks, 0);
  model = &sim;
  int done = 0;
  lib->chase("трек #101", fixed(100), [&] { return sim.cursor(sim::SeratoModel::List::Tracks); },
             [&] { ++done; });
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(stepRows(batches[0]), 40);
  EXPECT_EQ(logs, Strings{"LIBRARY: доезд (трек #101) ▼40 (осталось +100)"});
  run(2600);
  EXPECT_EQ(batches.size(), 1u);  // 2 × 40 × 30 + 200 ms not yet passed
  run(100);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_GE(batches[1].at - batches[0].at, 2600);
  run(10000);
  EXPECT_EQ(logs, (Strings{"LIBRARY: доезд (трек #101) ▼40 (осталось +100)",
                           "LIBRARY: доезд (трек #101) ▼40 (осталось +60)",
                           "LIBRARY: доезд (трек #101) ▼20 (осталось +20)",
                           "LIBRARY: доезд (трек #101) — на месте"}));
  EXPECT_EQ(done, 1);
  EXPECT_EQ(lib->stepGap, 30);
  EXPECT_FALSE(lib->expect);  // a track move leaves the crate expectation alone
}

// Ten steps land on 13, three too far, so the chase goes on one step at a time. The next step
// lands on 16, six away instead of three, and the chase stops without calling done. The expected
// row is 13 − 1 = 12, from the last batch sent.
TEST_F(Chase, OvershootThenNoCloser) {
  std::vector<int> lands = {13, 16};
  size_t k = 0;
  onBatch = [&](const Batch&) { pos = k < lands.size() ? lands[k++] : pos; };
  int done = 0;
  lib->chase("Deep", fixed(10), at(), [&] { ++done; });
  run(10000);
  EXPECT_EQ(logs, (Strings{"LIBRARY: доезд (Deep) ▼10 (осталось +10)",
                           "LIBRARY: доезд (Deep) — проскочил, дальше по шагу",
                           "LIBRARY: доезд (Deep) ▲1 (осталось -3)",
                           "LIBRARY: доезд (Deep) — ближе не стало (3 → 6), стоп"}));
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(stepRows(batches[1]), -1);
  EXPECT_EQ(done, 0);
  ASSERT_TRUE(lib->expect);  // a crate move: the row the last batch should reach
  EXPECT_EQ(lib->expect->pos, 12);
}

// Ten steps take 2 × 10 × 30 = 600 ms, and with 2500 ms added the limit is 3100 ms, so the line
// may appear only after that.
TEST_F(Chase, AnUnmovedBatchIsGivenUpAfterItsTimePlusTwoAndAHalfSeconds) {
  lib->chase("трек #11", fixed(10), at());
  run(3100);
  EXPECT_FALSE(logged("LIBRARY: доезд (трек #11) — смотритель не увидел сдвига, стоп"));
  run(100);
  EXPECT_TRUE(logged("LIBRARY: доезд (трек #11) — смотритель не увидел сдвига, стоп"));
}

TEST_F(Chase, FewLandedStepsSlowThePace) {
  // The first batch of 20 loses five steps and later ones land in full. 15 of 20 is below the
  // accepted share, so the remaining five steps go out at the slower gap of 45.
  onBatch = [&](const Batch& b) { pos += stepRows(b) == 20 ? 15 : stepRows(b); };
  lib->chase("трек #21", fixed(20), at());
  run(5000);
  EXPECT_TRUE(logged("LIBRARY: Serato успел 15 из 20 шагов — темп реже: 45 мс"));
  EXPECT_EQ(lib->stepGap, 45);
  EXPECT_EQ(batches.back().gap(), 45);
}

// Each chase takes a new chaseId. The older one finds its id out of date and ends without a line,
// so the log holds a verdict for B alone.
TEST_F(Chase, ANewerChaseEndsTheOlderSilently) {
  lib->chase("A", fixed(10), fixed(0));
  run(100);
  lib->chase("B", fixed(10), at());
  run(10000);
  EXPECT_FALSE(logged("LIBRARY: доезд (A) —"));
  EXPECT_TRUE(logged("LIBRARY: доезд (B) — смотритель не увидел сдвига, стоп"));
  EXPECT_EQ(lib->chaseId, 2);
}

// A negative position stands for unknown, here the target's, and the chase stops at once.
TEST_F(Chase, UnknownPositionsStop) {
  lib->chase("трек #1", fixed(-1), fixed(3));
  EXPECT_EQ(logs, Strings{"LIBRARY: доезд (трек #1) — позиция неизвестна, стоп"});
}

}  // namespace
}  // namespace marovek::test
