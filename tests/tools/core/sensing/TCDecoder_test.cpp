/*
 * Checks the timecode decoder and the fusion of platter motion with position reports. The decoder
 * is first held to known numbers on synthetic carriers, then run beside the reference decoder on
 * the same samples, cut into the same feeds, with the outputs compared after each feed. The fusion
 * tests drive motion and report by hand, with times in milliseconds and positions in seconds of
 * travel at speed 1, and read the resulting travel, lag and history. Random signals use fixed
 * seeds, so a failure repeats.
 */
#include "tools/core/sensing/TCDecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

#include "tests/tools/core/sensing/TCDecoderReference.h"
#include "tools/core/sensing/DVSFusion.h"

namespace marovek {
namespace {

struct Pair {
  std::vector<float> l, r;
};

// A quadrature carrier: left sin, right cos, 1 kHz at speed 1 (negative speed turns it back).
Pair tone(double sr, double speed, int n, double amp = 0.5) {
  Pair p;
  for (int i = 0; i < n; ++i) {
    const double ph = 2 * std::numbers::pi * 1000 * speed * i / sr;
    p.l.push_back(static_cast<float>(amp * std::sin(ph)));
    p.r.push_back(static_cast<float>(amp * std::cos(ph)));
  }
  return p;
}

// Feeds the pair in chunks, the last one cut to what remains, and joins the outputs. The decoder
// is passed in by the caller and keeps its state afterwards.
std::vector<TCDecoder::Out> run(TCDecoder& d, const Pair& p, int chunk = 1024) {
  std::vector<TCDecoder::Out> all;
  for (size_t i = 0; i < p.l.size(); i += chunk) {
    const auto n = std::min<size_t>(chunk, p.l.size() - i);
    auto o = d.feed(p.l.data() + i, p.r.data() + i, static_cast<int64_t>(n));
    all.insert(all.end(), o.begin(), o.end());
  }
  return all;
}

TEST(TCDecoder, WindowsAndFirstOutput) {
  TCDecoder d(48000);
  EXPECT_EQ(d.W, 192);
  EXPECT_EQ(d.STEP, 48);
  EXPECT_EQ(TCDecoder(44100).W, 176);
  const auto p = tone(48000, 1, 1000);
  EXPECT_TRUE(d.feed(p.l.data(), p.r.data(), 0).empty());
  // The window centred on 96 closes at sample 192, so 192 samples (0 to 191) are one short and the
  // next call's single sample releases it.
  EXPECT_TRUE(d.feed(p.l.data(), p.r.data(), 192).empty());
  auto o = d.feed(p.l.data() + 192, p.r.data() + 192, 1);
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].sample, 96);
  // These bring the total to 240. The window centred on 144 closes at sample 240, which is the
  // 241st, so again one more sample is needed.
  EXPECT_TRUE(d.feed(p.l.data() + 193, p.r.data() + 193, 47).empty());
  o = d.feed(p.l.data() + 240, p.r.data() + 240, 1);
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].sample, 144);
}

TEST(TCDecoder, RefusesRatesBelowOneKilohertz) {
  // NaN and infinity are in the list because a plain comparison with 1000 would let one or the
  // other through, depending on how it is written.
  for (double sr : {0.0, 999.0, -48000.0, double(NAN), double(INFINITY)})
    EXPECT_THROW(TCDecoder{sr}, std::invalid_argument) << sr;
  EXPECT_NO_THROW(TCDecoder{1000});
}

TEST(TCDecoder, SpeedSignAndQuality) {
  struct Case {
    double sr, speed;
  };
  for (const Case c :
       {Case{48000, 1}, Case{48000, -1}, Case{44100, 1}, Case{48000, 0.5}, Case{48000, -1.5}}) {
    TCDecoder d(c.sr);
    // One second of signal. At 44100 a hop is 44 samples, or 0.998 ms, so a phase sum reads about
    // 0.998 for speed 1; the tolerance of 0.03 covers that.
    const auto out = run(d, tone(c.sr, c.speed, static_cast<int>(c.sr)));
    ASSERT_GT(out.size(), 900u);
    // Past the first windows, where direction and phase have settled.
    for (size_t i = 10; i < out.size(); ++i) {
      ASSERT_NEAR(out[i].v, c.speed, 0.03) << c.sr << " " << c.speed << " at " << i;
      ASSERT_GT(out[i].q, 0.9);
    }
  }
}

TEST(TCDecoder, NoQuadratureGivesNoQuality) {
  const auto p = tone(48000, 1, 24000);
  // Identical channels are fully correlated, and a silent channel leaves no energy to correlate
  // with. Both have to score exactly 0, by different routes.
  Pair mono{p.l, p.l}, one{p.l, std::vector<float>(p.l.size(), 0.0f)};
  for (const Pair* x : {&mono, &one}) {
    TCDecoder d(48000);
    const auto out = run(d, *x);
    for (size_t i = 10; i < out.size(); ++i) {
      ASSERT_EQ(out[i].q, 0);
      ASSERT_NEAR(std::fabs(out[i].v), 1.0, 0.03);  // crossings still give the unsigned speed
    }
  }
}

TEST(TCDecoder, SilenceAndNoiseBelowTheGate) {
  std::mt19937 rng(7);
  // The gate acts on both channels' power together: uniform noise of this spread has an RMS of
  // 0.004 / sqrt(3) = 0.0023 per channel, about 0.0033 combined, which stays under 0.004.
  std::uniform_real_distribution<float> u(-0.004f, 0.004f);
  Pair silence{std::vector<float>(48000, 0.0f), std::vector<float>(48000, 0.0f)}, noise;
  for (int i = 0; i < 48000; ++i) {
    noise.l.push_back(u(rng));
    noise.r.push_back(u(rng));
  }
  for (const Pair* x : {&silence, &noise}) {
    TCDecoder d(48000);
    const auto out = run(d, *x, 512);
    ASSERT_FALSE(out.empty());
    for (const auto& o : out) ASSERT_EQ(o.v, 0);
  }
  // A fresh decoder on pure zeros: level and quality must be exactly 0 too, with no NaN from
  // dividing by zero energy.
  TCDecoder d(48000);
  for (const auto& o : run(d, silence)) {
    ASSERT_EQ(o.level, 0);
    ASSERT_EQ(o.q, 0);
  }
}

TEST(TCDecoder, LongRunsKeepOutputsContiguous) {
  TCDecoder d(48000);
  // 333 is no multiple of the 48-sample hop, so windows straddle feeds at shifting offsets. Over
  // 144000 samples a lost or repeated window would show as a gap other than 48.
  const auto out = run(d, tone(48000, 1, 48000 * 3), 333);
  for (size_t i = 1; i < out.size(); ++i) ASSERT_EQ(out[i].sample - out[i - 1].sample, 48);
  EXPECT_NEAR(out.back().v, 1.0, 0.03);
}

// The fast decoder against the step-by-step one, on signals that reach every branch: clean
// and ramping carriers both ways, silence, noise below and above the gate, clipping, exact
// zeros of either sign, a carrier at half the rate (opposite points, ambiguous wraps),
// non-finite samples, odd and one-sample hops, and feeds of many sizes.
TEST(TCDecoder, MatchesTheStepByStepDecoder) {
  using Make = std::function<Pair(double sr, int n)>;
  // Takes phase as a function of time, so one builder serves steady and ramping speeds. Captures
  // are by value because phase and amp are gone once the builder returns.
  auto carrier = [](std::function<double(double t)> phase, double amp) {
    return [=](double sr, int n) {
      Pair p;
      for (int i = 0; i < n; ++i) {
        const double ph = phase(i / sr);
        p.l.push_back(static_cast<float>(amp * std::sin(ph)));
        p.r.push_back(static_cast<float>(amp * std::cos(ph)));
      }
      return p;
    };
  };
  auto cycles = [](double kHz) { return [=](double t) { return 2 * std::numbers::pi * 1000 * kHz * t; }; };
  // Speed from -2 to +2 over 0.6 s: the phase is the integral of the speed.
  auto ramp = [](double t) { return 2 * std::numbers::pi * 1000 * (t - 0.3) * (t - 0.3) * 10 / 3; };
  // The generator is seeded inside the returned function, so each feed size meets the same noise
  // from its start.
  auto noisy = [](float spread, unsigned seed) {
    return [=](double, int n) {
      std::mt19937 rng(seed);
      std::uniform_real_distribution<float> u(-spread, spread);
      Pair p;
      for (int i = 0; i < n; ++i) p.l.push_back(u(rng)), p.r.push_back(u(rng));
      return p;
    };
  };
  // Builds the base signal, then lets change edit that copy in place, so defects can be laid over
  // any carrier.
  auto with = [](Make base, std::function<void(Pair&)> change) {
    return [=](double sr, int n) {
      Pair p = base(sr, n);
      change(p);
      return p;
    };
  };
  struct Case {
    const char* name;
    double sr;
    Make make;
  };
  // The rates are chosen for their hops. 45000 gives 45 samples, whose halves of 22 leave one
  // sample out of each phase sum; 1500 and 1000 give a hop of 1, whose half is 0, so the reference
  // sums no phase at all. At 96 kHz, speed 0.02 makes 0.08 cycles per window, too few crossings
  // for a frequency.
  const Case cases[] = {
      {"forward", 48000, carrier(cycles(1), 0.5)},
      {"reverse", 48000, carrier(cycles(-1), 0.5)},
      {"44.1 kHz fast", 44100, carrier(cycles(1.7), 0.3)},
      {"96 kHz slow", 96000, carrier(cycles(0.02), 0.5)},
      {"ramp through zero", 48000, carrier(ramp, 0.5)},
      {"odd hop", 45000, carrier(ramp, 0.5)},
      {"one-sample hop", 1500, carrier(cycles(0.3), 0.5)},
      {"no phase window", 1000, carrier(cycles(0.1), 0.5)},
      {"half the rate", 48000, carrier(cycles(24), 0.5)},
      {"near half the rate", 48000, carrier(cycles(23.999), 0.5)},
      {"silence then carrier", 48000,
       with(carrier(cycles(1), 0.5),
            [](Pair& p) {
              // A silent first third makes the decoder start up on zeros and then meet the carrier
              // with state already built up.
              const size_t quiet = p.l.size() / 3;
              std::fill_n(p.l.begin(), quiet, 0.0f), std::fill_n(p.r.begin(), quiet, 0.0f);
            })},
      {"noise under the gate", 48000, noisy(0.004f, 1)},
      {"noise", 48000, noisy(0.8f, 2)},
      {"carrier in noise", 48000,
       with(carrier(cycles(-0.8), 0.3),
            [](Pair& p) {
              std::mt19937 rng(3);
              std::normal_distribution<float> g(0, 0.05f);
              for (size_t i = 0; i < p.l.size(); ++i) p.l[i] += g(rng), p.r[i] += g(rng);
            })},
      {"clipped", 48000,
       with(carrier(cycles(1.2), 3),
            [](Pair& p) {
              for (auto* ch : {&p.l, &p.r})
                for (float& x : *ch) x = std::clamp(x, -1.0f, 1.0f);
            })},
      {"signed zeros", 48000,
       [](double, int n) {
         // Points on the axes with zeros of both signs: the angle jumps between +0 and -0
         // and between π and -π (a wrap with a zero sine), and turns by quarters.
         const float lv[] = {0.0f, -0.0f, 0.0f, 0.5f, 0.0f, -0.0f, -0.5f, 0.0f, -0.0f, 0.0f, -0.5f};
         const float rv[] = {0.5f, 0.5f, 0.5f, 0.0f, -0.5f, -0.5f, -0.0f, -0.5f, -0.5f, 0.5f, 0.0f};
         Pair p;
         // Each point is held for three samples and the list repeats after 33, which does not
         // divide the 48-sample hop, so the jumps fall at changing places in the window.
         for (int i = 0; i < n; ++i) p.l.push_back(lv[i / 3 % 11]), p.r.push_back(rv[i / 3 % 11]);
         return p;
       }},
      {"steps of a half turn", 48000,
       with(carrier(cycles(2), 0.5),
            [](Pair& p) {
              // Where the carrier passes angle 0: there, opposite and back, each step within
              // 1e-19 rad of a half turn, whose wrap only the angles as computed can tell.
              for (size_t i = 24; i + 3 < p.l.size(); i += 24) {
                // At 2 kHz and 48 kHz a turn takes 24 samples, so the stride of 24 meets angle 0
                // each time. The loop stops early enough for the writes to i + 2.
                p.l[i] = 1e-20f, p.r[i] = 0.5f;
                p.l[i + 1] = -0.5e-20f, p.r[i + 1] = -0.5f;
                p.l[i + 2] = -1e-20f, p.r[i + 2] = 0.5f;
              }
            })},
      {"tiny and huge", 48000,
       with(carrier(cycles(1), 1),
            [](Pair& p) {
              for (size_t i = 0; i < p.l.size(); ++i) {
                // Switches every 4000 samples, starting with the huge scale. 1e30 squared
                // overflows a float but not a double, and 1e-41 is below the smallest normal
                // float, so sums kept in the wrong type would show.
                const float k = i / 4000 % 2 ? 1e-41f : 1e30f;
                p.l[i] *= k, p.r[i] *= k;
              }
            })},
      {"non-finite", 48000,
       with(carrier(cycles(1), 0.5),
            [](Pair& p) {
              const float bad[] = {NAN, INFINITY, -INFINITY};
              // 3001 is odd and leaves 1 when divided by 3, so successive hits alternate channels
              // and step through the three bad values.
              for (size_t i = 700; i < p.l.size(); i += 3001) (i % 2 ? p.l : p.r)[i] = bad[i % 3];
              p.l[p.l.size() / 2] = p.r[p.l.size() / 2] = NAN;
            })},
  };
  const int sizes[] = {1024, 333, 1, 4097, 47};
  for (const Case& c : cases)
    for (const int size : sizes) {
      // One-sample feeds get a shorter signal to limit the number of calls; the others get 0.6 s,
      // the length of the ramp.
      const int n = size == 1 ? 6000 : static_cast<int>(c.sr * 0.6);
      const Pair p = c.make(c.sr, n);
      TCDecoder fast(c.sr);
      reference::TCDecoder slow(c.sr);
      size_t outputs = 0;
      for (int at = 0, k = 0; at < n; ++k) {
        // Size 47 stands for varying feeds: 1, 132, 263 and so on, wrapping to stay within 1 to
        // 2000. The last feed is cut to what is left.
        const int m = std::min(size == 47 ? 1 + k * 131 % 2000 : size, n - at);
        const auto a = fast.feed(p.l.data() + at, p.r.data() + at, m);
        const auto b = slow.feed(p.l.data() + at, p.r.data() + at, m);
        // Counts are compared after each feed, so a window delivered one call late fails even if
        // its values are right.
        ASSERT_EQ(a.size(), b.size()) << c.name << " feeds of " << size << " at " << at;
        for (size_t i = 0; i < a.size(); ++i)
          ASSERT_TRUE(reference::same(a[i], b[i]))
              << c.name << " feeds of " << size << " window " << a[i].sample << ": v " << a[i].v
              << " / " << b[i].v << ", level " << a[i].level << " / " << b[i].level << ", q "
              << a[i].q << " / " << b[i].q;
        outputs += a.size();
        at += m;
      }
      // Without any windows the comparisons above would pass without testing anything.
      EXPECT_GT(outputs, 0u) << c.name;
    }
}

TEST(DVSFusion, TravelHoldsAndClips) {
  DVSFusion f;
  EXPECT_EQ(f.travel(0, 100), 0);
  f.motion(100, 1);
  f.motion(200, 0.1);  // inside the dead band: adds nothing
  f.motion(300, -2);
  struct Case {
    double from, to, want;
  };
  // A speed holds until the next motion: 0 to 150 has 50 ms at speed 1, so 0.05, and 250 to 400
  // has 100 ms at -2, so -0.2. The last speed carries on past the end, while reversed ranges and
  // time before the first motion give 0.
  for (const Case c :
       {Case{0, 150, 0.05}, Case{150, 150, 0}, Case{200, 100, 0}, Case{150, 250, 0.05},
        Case{250, 400, -0.2}, Case{500, 600, -0.2}, Case{0, 100, 0}})
    EXPECT_NEAR(f.travel(c.from, c.to), c.want, 1e-12) << c.from << "-" << c.to;
}

TEST(DVSFusion, ReportsScoredOnlyBetween5And150Ms) {
  for (double gap : {5.0, 150.0, 200.0}) {
    DVSFusion f;
    f.report(1000, 1);
    // Both limits are excluded, so gaps of exactly 5 and 150 leave no scores and the lag at 17.
    // The report itself is still kept as the latest.
    f.report(1000 + gap, 3);
    EXPECT_TRUE(f.lagErr.empty()) << gap;
    EXPECT_EQ(f.lag, 17);
    EXPECT_EQ(f.rep->t, 1000 + gap);
  }
  DVSFusion f;
  f.report(1000, 1);
  f.report(1006, 1.5);
  EXPECT_EQ(f.lagErr.size(), 17u);
  // The reports moved 0.5 while travel was 0 at whichever lag is tried, so the error is 0.5 for
  // all 17 entries.
  for (auto& [l, e] : f.lagErr) EXPECT_DOUBLE_EQ(e, 0.5);  // nothing moved: all alike
}

TEST(DVSFusion, FindsTheLag) {
  // The platter's speed wavers; Serato reports where it was 40 ms earlier.
  DVSFusion f;
  // The wavering matters: at constant speed, travel between two reports would be the same at
  // different lags and nothing could tell them apart.
  auto speed = [](int t) { return 1 + 0.5 * std::sin(t / 50.0); };
  for (int t = 0; t < 3000; ++t) f.motion(t, speed(t));
  // Reports come 20 ms apart, inside the scored range. The 3000 motions stay below the count at
  // which old history is dropped, so travel from 0 is still complete.
  for (int t = 1100; t < 2900; t += 20) f.report(t, f.travel(0, t - 40));
  EXPECT_EQ(f.lag, 40);
  // The last report, at 2880, stands for 2840; 20 ms more of travel brings the position to 2860,
  // which is 2900 less the lag.
  const auto n = f.now(2900);
  ASSERT_TRUE(n);
  EXPECT_NEAR(n->pos, f.travel(0, 2860), 1e-9);
  EXPECT_EQ(n->v, speed(2860));
}

TEST(DVSFusion, NowAndMoving) {
  DVSFusion f;
  EXPECT_FALSE(f.now(0));
  EXPECT_FALSE(f.moving());
  f.motion(0, 0.2);
  f.report(10, 5);
  // Nothing but hum since the report, so the position is still 5 after 490 ms.
  auto n = f.now(500);
  EXPECT_EQ(n->pos, 5);
  EXPECT_EQ(n->v, 0);  // hum inside the dead band
  EXPECT_FALSE(f.moving());
  f.motion(1, 1);
  EXPECT_TRUE(f.moving());
  // The motion at speed 1 still counts after 299 quiet entries, the last at time 300; one more
  // entry, at 400, ends it.
  for (int i = 0; i < 299; ++i) f.motion(2 + i, 0.1);
  EXPECT_TRUE(f.moving());
  f.motion(400, 0.1);
  EXPECT_FALSE(f.moving());
}

TEST(DVSFusion, HistoryDropsAThousandAtATime) {
  DVSFusion f;
  for (int i = 0; i < 4000; ++i) f.motion(i, 1);
  EXPECT_EQ(f.hist.size(), 4000u);
  // The 4001st entry triggers the drop of the oldest 1000, leaving 3001. Times equal indices here,
  // so the front entry's time of 1000 shows that the oldest went.
  f.motion(4000, 1);
  EXPECT_EQ(f.hist.size(), 3001u);
  EXPECT_EQ(f.hist.front().t, 1000);
}

}  // namespace
}  // namespace marovek
