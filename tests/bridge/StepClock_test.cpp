// The step clock's planning and following on a virtual clock, without its thread: events are
// taken as they fall due and compared by their planned times. One test runs the thread.
#include "bridge/StepClock.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/Clock.h"
#include "platform/VirtualClock.h"

namespace marovek::bridge {
namespace {

using namespace std::chrono_literals;
using E = StepClock::Event;

// Drives a StepClock that has no thread of its own: play() moves the virtual time and collects
// what the clock hands out. The members are declared in this order so that the virtual clock is in
// place before the StepClock is built and outlives it.
struct Sim {
  VirtualClock vc;
  StepClock clock{[](int, bool) {}, [](int) {}, [](int) {}, false};
  double origin = 0;  // time of start()

  Sim() { vc.advance(1h); }
  void start(std::optional<double> beatAt = std::nullopt) {
    origin = hrMs();
    clock.start(beatAt);
  }
  // Every event that falls due within the next `ms`, as the thread would take them.
  std::vector<E> play(double ms) {
    // Polls every 250 us, so an event may be collected up to that much after its planned time; the
    // tests therefore compare Event::t and not the moment of the poll. The end is exclusive, and
    // time stays where it stopped, so a second play() carries on from there.
    std::vector<E> out;
    double end = hrMs() + ms;
    while (hrMs() < end) {
      auto due = clock.takeDue(hrMs());
      out.insert(out.end(), due.begin(), due.end());
      vc.advance(250us);
    }
    return out;
  }
  // A `value` of -1 matches any. For hits and releases the value is the track, for steps the index
  // of the step.
  static std::vector<E> only(const std::vector<E>& all, E::Kind kind, int value = -1) {
    std::vector<E> out;
    for (const auto& e : all)
      if (e.kind == kind && (value < 0 || e.value == value)) out.push_back(e);
    return out;
  }
};

// The callback edits the pattern the clock already holds, so fields it leaves alone keep what
// earlier calls set.
void pattern(StepClock& c, const std::function<void(SeqPattern&)>& f) { c.setPattern(f); }

TEST(StepClockTest, Table) {
  struct Case {
    const char* name;
    std::function<void(Sim&)> check;
  };
  std::vector<Case> cases = {
      {"120 bpm: hit on the step, release 122 ms later; step 0 at +5 ms",
       [](Sim& r) {
         // At 120 bpm a step lasts 60000 / 120 / 4 = 125 ms, and the release comes 3 ms before its
         // end, hence 122. With the 5 ms lead, step 1 falls at 130 ms, inside the 200 ms played.
         pattern(r.clock, [](SeqPattern& p) { p.tracks[0][0].on = true; });
         r.start();
         auto ev = r.play(200);
         auto steps = Sim::only(ev, E::Step);
         ASSERT_GE(steps.size(), 2u);
         EXPECT_NEAR(steps[0].t - r.origin, 5, 1e-6);
         EXPECT_EQ(steps[0].value, 0);
         EXPECT_NEAR(steps[1].t - steps[0].t, 125, 1e-6);
         auto on = Sim::only(ev, E::HitOn, 0), off = Sim::only(ev, E::HitOff, 0);
         ASSERT_EQ(on.size(), 1u);
         ASSERT_EQ(off.size(), 1u);
         EXPECT_NEAR(on[0].t, steps[0].t, 1e-6);
         EXPECT_NEAR(off[0].t - on[0].t, 122, 1e-6);
       }},
      {"sub 4: every 31.25 ms, held 28.25",
       [](Sim& r) {
         // The fields are on, accent, sub and mask; a mask of 0 plays all sub-steps. 125 / 4 =
         // 31.25 ms apart, less the 3 ms gap, gives 28.25. The last release falls at 5 + 93.75 +
         // 28.25 = 127 ms, just inside the 130 played.
         pattern(r.clock, [](SeqPattern& p) { p.tracks[1][0] = {true, false, 4, 0}; });
         r.start();
         auto ev = r.play(130);
         auto on = Sim::only(ev, E::HitOn, 1), off = Sim::only(ev, E::HitOff, 1);
         ASSERT_EQ(on.size(), 4u);
         ASSERT_EQ(off.size(), 4u);
         for (size_t i = 0; i < 4; ++i) {
           EXPECT_NEAR(on[i].t - on[0].t, 31.25 * i, 1e-6);
           EXPECT_NEAR(off[i].t - on[i].t, 28.25, 1e-6);
         }
       }},
      {"a 5 ms sub-step is held half of it",
       [](Sim& r) {
         pattern(r.clock, [](SeqPattern& p) {
           p.tracks[0][1].on = true;
           // A shuffle of 1.0 delays by a third of a step, so 2.88 * 125 / 3 = 120 ms. Taking the
           // usual 3 ms off the remaining 5 would hold the hit for only 2 ms; half the sub-step,
           // 2.5 ms, is expected instead.
           p.shuffle[0] = 2.88;  // the odd step starts 120 ms late: 5 ms long
         });
         r.start();
         auto ev = r.play(300);
         auto on = Sim::only(ev, E::HitOn, 0), off = Sim::only(ev, E::HitOff, 0);
         ASSERT_EQ(on.size(), 1u);
         EXPECT_NEAR(off[0].t - on[0].t, 2.5, 1e-6);
       }},
      {"shuffle 1.0: odd steps 41.67 ms late, steps on the grid",
       [](Sim& r) {
         pattern(r.clock, [](SeqPattern& p) {
           p.tracks[2][0].on = p.tracks[2][1].on = p.tracks[2][2].on = true;
           p.shuffle[2] = 1.0;
         });
         r.start();
         auto ev = r.play(300);
         // Shuffle moves only the hits: the Step events stay 125 ms apart, so the delay of the hit
         // on step 1 can be measured against its own Step event.
         auto steps = Sim::only(ev, E::Step);
         auto on = Sim::only(ev, E::HitOn, 2);
         ASSERT_EQ(on.size(), 3u);
         EXPECT_NEAR(on[0].t - steps[0].t, 0, 1e-6);
         EXPECT_NEAR(on[1].t - steps[1].t, 41.6667, 1e-3);
         EXPECT_NEAR(on[2].t - steps[2].t, 0, 1e-6);
         EXPECT_NEAR(steps[1].t - steps[0].t, 125, 1e-6);
       }},
      {"mask 0b1010: sub-steps 1 and 3, only 1 accented",
       [](Sim& r) {
         // Bit 0 of the mask is sub-step 0, so 0b1010 sounds at 1 * 31.25 and 3 * 31.25 ms. The
         // accent goes to the first sub-step that sounds, even though sub-step 0 is silent.
         pattern(r.clock, [](SeqPattern& p) { p.tracks[0][0] = {true, true, 4, 0b1010}; });
         r.start();
         auto on = Sim::only(r.play(130), E::HitOn, 0);
         ASSERT_EQ(on.size(), 2u);
         EXPECT_NEAR(on[0].t - r.origin - 5, 31.25, 1e-6);
         EXPECT_NEAR(on[1].t - r.origin - 5, 93.75, 1e-6);
         EXPECT_TRUE(on[0].accent);
         EXPECT_FALSE(on[1].accent);
       }},
      {"lastStep 12 loops 0…11; tracks never play steps 12…15",
       [](Sim& r) {
         pattern(r.clock, [](SeqPattern& p) {
           p.lastStep = 12;
           p.tracks[0][13].on = true;
         });
         r.start();
         // The 13th Step event is due at 5 + 12 * 125 = 1505 ms, so 1625 ms shows the wrap from 11
         // to 0. The hit set on step 13 lies beyond the loop and must stay silent.
         auto ev = r.play(125 * 13);
         auto steps = Sim::only(ev, E::Step);
         ASSERT_GE(steps.size(), 13u);
         EXPECT_EQ(steps[11].value, 11);
         EXPECT_EQ(steps[12].value, 0);
         EXPECT_TRUE(Sim::only(ev, E::HitOn).empty());
       }},
      {"lastStep 0 and 1 repeat step 0; 20 counts as 16",
       [](Sim& r) {
         for (int last : {0, 1}) {
           pattern(r.clock, [&](SeqPattern& p) { p.lastStep = last; });
           r.clock.stop();
           r.start();
           for (const auto& s : Sim::only(r.play(400), E::Step)) EXPECT_EQ(s.value, 0);
         }
         // Here the length goes in through the JS reader, whereas 0 and 1 above were written
         // straight into the pattern.
         setPattern(r.clock, JS::Object{{"lastStep", 20}});
         r.clock.stop();
         r.start();
         auto steps = Sim::only(r.play(125 * 17), E::Step);
         ASSERT_GE(steps.size(), 17u);
         EXPECT_EQ(steps[15].value, 15);
         EXPECT_EQ(steps[16].value, 0);
       }},
      {"mute beats solo; solo plays one track",
       [](Sim& r) {
         pattern(r.clock, [](SeqPattern& p) {
           p.tracks[2][0].on = p.tracks[3][0].on = true;
           p.solo = 3;
           p.muted[3] = true;
         });
         r.start();
         EXPECT_TRUE(Sim::only(r.play(100), E::HitOn).empty());
         // Only the mute is lifted; the solo and both hits remain from the first edit. The clock
         // is then restarted because the first run has already passed step 0, where the hits are.
         pattern(r.clock, [](SeqPattern& p) { p.muted[3] = false; });
         r.clock.stop();
         r.start();
         auto on = Sim::only(r.play(100), E::HitOn);
         ASSERT_EQ(on.size(), 1u);
         EXPECT_EQ(on[0].value, 3);
       }},
      {"start with a beat 1 s ahead counts 9…15, then 0 on the beat",
       [](Sim& r) {
         // The beat is 1000 / 125 = 8 steps away, so counting back from step 0 puts step 8 at the
         // very moment of start(). It is not played: the first event is step 9, 125 ms later, and
         // seven steps lead up to the beat.
         double beat = hrMs() + 1000;
         r.start(beat);
         auto steps = Sim::only(r.play(1100), E::Step);
         ASSERT_GE(steps.size(), 8u);
         for (int i = 0; i < 7; ++i) EXPECT_EQ(steps[i].value, 9 + i);
         EXPECT_EQ(steps[7].value, 0);
         EXPECT_NEAR(steps[7].t, beat, 1e-6);
       }},
      {"tempos the clock cannot follow are refused",
       [](Sim& r) {
         // Both limits are exclusive: 20 and 300 are refused, 299 is taken. A refused value leaves
         // the previous tempo in place.
         for (double bpm : {0.0, -5.0, 20.0, 300.0, 1e12, std::nan("")}) r.clock.setBpm(bpm);
         EXPECT_EQ(r.clock.bpm(), 120);
         r.clock.setBpm(299);
         EXPECT_EQ(r.clock.bpm(), 299);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh clock and its own virtual time. A failed ASSERT leaves only the
    // case's lambda, so the remaining cases still run.
    Sim r;
    c.check(r);
  }
}

// A small phase error is worked off gradually: 5 ms moves t0 by 1 ms, 30 ms by only 2. A large one
// moves nothing until three syncs in a row agree, and then t0 jumps to the given beat. In 100,
// 150, 160, 155 the first value is too far from the second, so the count begins at 150 and is full
// at the fourth sync. A tempo change of 0.02 bpm re-anchors at once, one of 0.005 does not.
TEST(StepClockTest, SyncFollowsTheMasterDeck) {
  struct Case {
    const char* name;
    double bpm;
    std::vector<double> errors;  // phase errors of consecutive syncs, ms
    double bpmAfter;
    std::vector<double> t0Moves;  // t0 change after each sync (NAN: re-anchored)
  };
  const double A = std::nan("");
  std::vector<Case> cases = {
      {"20 bpm ignored", 20, {30}, 120, {0}},
      {"300 bpm ignored", 300, {30}, 120, {0}},
      {"120.005: phase only", 120.005, {30}, 120, {2}},
      {"120.02 re-anchors", 120.02, {30}, 120.02, {A}},
      {"30 ms → 2 ms, 5 ms → 1 ms", 120, {30, 5, -5}, 120, {2, 1, -1}},
      {"100, 105, 110 re-anchor at the third", 120, {100, 105, 110}, 120, {0, 0, A}},
      {"100, 150, 160, 155 re-anchor at the fourth", 120, {100, 150, 160, 155}, 120, {0, 0, 0, A}},
      {"a small error in between starts over", 120, {100, 105, 5, 110, 100}, 120, {0, 0, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sim r;
    r.start();
    r.play(10);
    for (size_t i = 0; i < c.errors.size(); ++i) {
      // Read anew for each sync, because the error is meant relative to where the previous sync
      // left t0. 2000 ms is one bar at 120 bpm, so the four whole bars must drop out of the phase.
      double t0 = r.clock.t0();
      // A bar start of the deck's grid that lies `err` ms after the clock's t0 (mod a bar).
      double beatAt = t0 + 4 * 2000 + c.errors[i];
      r.clock.sync(c.bpm, beatAt);
      // NaN equals nothing, itself included, so the marker has to be tested with isnan. A
      // re-anchored t0 is the beat itself, not the beat reduced by whole bars.
      if (std::isnan(c.t0Moves[i]))
        EXPECT_DOUBLE_EQ(r.clock.t0(), beatAt) << i;
      else
        EXPECT_NEAR(r.clock.t0() - t0, c.t0Moves[i], 1e-9) << i;
    }
    EXPECT_DOUBLE_EQ(r.clock.bpm(), c.bpmAfter);
  }
}

TEST(StepClockTest, ABeatMoreThanAnHourAwayIsIgnored) {
  Sim r;
  r.start();
  double t0 = r.clock.t0();
  // 128 bpm alone would be acceptable and would re-anchor the clock; the distant beat has the
  // whole sync dropped, tempo included.
  r.clock.sync(128, hrMs() + 2 * 3600000.0);
  EXPECT_EQ(r.clock.t0(), t0);
  EXPECT_EQ(r.clock.bpm(), 120);
}

TEST(StepClockTest, StopReleasesEveryTrackOnceAndStartRestarts) {
  VirtualClock vc;
  std::vector<int> released;
  StepClock c([](int, bool) {}, [&](int t) { released.push_back(t); }, [](int) {}, false);
  // Stopping a clock that is not running releases nothing. After the two starts below, one stop()
  // releases each of the 8 tracks exactly once, though the empty pattern never sounded any of
  // them.
  c.stop();
  EXPECT_TRUE(released.empty());
  c.start(std::nullopt);
  c.start(std::nullopt);
  EXPECT_TRUE(c.running());
  c.stop();
  EXPECT_EQ(released, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_TRUE(c.queued().empty());
}

// The clock's own thread on the real clock against stop() from another thread: a hit the
// thread has already taken must not sound after stop() has released its track. The hit takes
// a while, as sending MIDI does, so that stop() often lands while a step's hits are firing.
TEST(StepClockThread, AfterStopEveryHitHasItsRelease) {
  std::mutex mu;
  std::array<bool, 8> sounding{};
  int hits = 0, hitsAfterStop = 0;
  bool stopped = false;
  StepClock clock(
      [&](int t, bool) {
        // Sleeps before taking the lock, so that stop() can release tracks while a hit is under
        // way. Eight tracks hit together, which stretches the firing to at least 8 * 150 us = 1.2
        // ms.
        std::this_thread::sleep_for(150us);
        std::lock_guard l(mu);
        sounding[static_cast<size_t>(t)] = true;
        ++hits;
        hitsAfterStop += stopped;
      },
      [&](int t) {
        std::lock_guard l(mu);
        sounding[static_cast<size_t>(t)] = false;
      },
      [](int) {});
  clock.setBpm(290);
  clock.setPattern([](SeqPattern& p) {
    for (auto& row : p.tracks)
      for (auto& step : row) step = {true, false, 4, 0};
  });
  int stuck = 0;
  for (int i = 0; i < 300; ++i) {
    {
      std::lock_guard l(mu);
      stopped = false;
    }
    clock.start(std::nullopt);  // the first hits come 5 ms later
    // Sweeps the stop from 4 to just under 7 ms after the start, so across the rounds it lands
    // before, during and after the hits due at 5 ms.
    std::this_thread::sleep_for(std::chrono::microseconds(4000 + (i * 37) % 3000));
    // Called without holding `mu`: stop() runs the release callback, which locks it.
    clock.stop();
    {
      std::lock_guard l(mu);
      stopped = true;
    }
    std::this_thread::sleep_for(2ms);  // hits taken before stop() would have fired by now
    std::lock_guard l(mu);
    // Catches a hit that slipped in after its track's release but before `stopped` was set, which
    // hitsAfterStop would miss.
    for (bool on : sounding) stuck += on;
  }
  // Without any hits the two zero checks below would prove nothing.
  EXPECT_GT(hits, 0);
  EXPECT_EQ(hitsAfterStop, 0);
  EXPECT_EQ(stuck, 0);
}

TEST(StepClockTest, PatternReader) {
  Sim r;
  // Entries of the wrong type fall back one by one: the 5 in place of a step object leaves that
  // step off, and "x" in shuffle or volume reads as 0. The number 1 counts as true for accent.
  setPattern(r.clock,
             JS::Object{{"tracks", JS::Array{JS::Array{JS::Object{{"on", true}, {"sub", 3},
                                                                   {"mask", 5}, {"accent", 1}},
                                                       5}}},
                        {"shuffle", JS::Array{0.5, "x"}},
                        {"muted", JS::Array{false, true}},
                        {"solo", 4},
                        {"volume", JS::Array{1, "x", 0.5}}});
  SeqPattern p;
  // The callback serves as a getter here: it copies the held pattern out and changes nothing.
  r.clock.setPattern([&](SeqPattern& q) { p = q; });
  EXPECT_TRUE(p.tracks[0][0].on && p.tracks[0][0].accent);
  EXPECT_EQ(p.tracks[0][0].sub, 3);
  EXPECT_EQ(p.tracks[0][0].mask, 5);
  EXPECT_FALSE(p.tracks[0][1].on);
  EXPECT_EQ(p.shuffle[0], 0.5);
  EXPECT_EQ(p.shuffle[1], 0);
  EXPECT_TRUE(p.muted[1]);
  EXPECT_EQ(p.solo, 4);
  EXPECT_EQ(p.volume, (std::vector<double>{1, 0, 0.5}));
  // With the whole field of the wrong type, solo and volume become unset and lastStep reads as 16,
  // but tracks keeps the steps from the pattern before.
  setPattern(r.clock, JS::Object{{"solo", "x"}, {"volume", 3}, {"lastStep", "x"}, {"tracks", 1}});
  r.clock.setPattern([&](SeqPattern& q) { p = q; });
  EXPECT_FALSE(p.solo);
  EXPECT_FALSE(p.volume);
  EXPECT_EQ(p.lastStep, 16);
  EXPECT_TRUE(p.tracks[0][0].on);
}

}  // namespace
}  // namespace marovek::bridge
