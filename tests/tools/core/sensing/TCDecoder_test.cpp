#include "tools/core/sensing/TCDecoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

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
  EXPECT_TRUE(d.feed(p.l.data(), p.r.data(), 192).empty());
  auto o = d.feed(p.l.data() + 192, p.r.data() + 192, 1);
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].sample, 96);
  EXPECT_TRUE(d.feed(p.l.data() + 193, p.r.data() + 193, 47).empty());
  o = d.feed(p.l.data() + 240, p.r.data() + 240, 1);
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].sample, 144);
}

TEST(TCDecoder, RefusesRatesBelowOneKilohertz) {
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
  TCDecoder d(48000);
  for (const auto& o : run(d, silence)) {
    ASSERT_EQ(o.level, 0);
    ASSERT_EQ(o.q, 0);
  }
}

TEST(TCDecoder, LongRunsKeepOutputsContiguous) {
  TCDecoder d(48000);
  const auto out = run(d, tone(48000, 1, 48000 * 3), 333);
  for (size_t i = 1; i < out.size(); ++i) ASSERT_EQ(out[i].sample - out[i - 1].sample, 48);
  EXPECT_NEAR(out.back().v, 1.0, 0.03);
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
  for (const Case c :
       {Case{0, 150, 0.05}, Case{150, 150, 0}, Case{200, 100, 0}, Case{150, 250, 0.05},
        Case{250, 400, -0.2}, Case{500, 600, -0.2}, Case{0, 100, 0}})
    EXPECT_NEAR(f.travel(c.from, c.to), c.want, 1e-12) << c.from << "-" << c.to;
}

TEST(DVSFusion, ReportsScoredOnlyBetween5And150Ms) {
  for (double gap : {5.0, 150.0, 200.0}) {
    DVSFusion f;
    f.report(1000, 1);
    f.report(1000 + gap, 3);
    EXPECT_TRUE(f.lagErr.empty()) << gap;
    EXPECT_EQ(f.lag, 17);
    EXPECT_EQ(f.rep->t, 1000 + gap);
  }
  DVSFusion f;
  f.report(1000, 1);
  f.report(1006, 1.5);
  EXPECT_EQ(f.lagErr.size(), 17u);
  for (auto& [l, e] : f.lagErr) EXPECT_DOUBLE_EQ(e, 0.5);  // nothing moved: all alike
}

TEST(DVSFusion, FindsTheLag) {
  // The platter's speed wavers; Serato reports where it was 40 ms earlier.
  DVSFusion f;
  auto speed = [](int t) { return 1 + 0.5 * std::sin(t / 50.0); };
  for (int t = 0; t < 3000; ++t) f.motion(t, speed(t));
  for (int t = 1100; t < 2900; t += 20) f.report(t, f.travel(0, t - 40));
  EXPECT_EQ(f.lag, 40);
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
  auto n = f.now(500);
  EXPECT_EQ(n->pos, 5);
  EXPECT_EQ(n->v, 0);  // hum inside the dead band
  EXPECT_FALSE(f.moving());
  f.motion(1, 1);
  EXPECT_TRUE(f.moving());
  for (int i = 0; i < 299; ++i) f.motion(2 + i, 0.1);
  EXPECT_TRUE(f.moving());
  f.motion(400, 0.1);
  EXPECT_FALSE(f.moving());
}

TEST(DVSFusion, HistoryDropsAThousandAtATime) {
  DVSFusion f;
  for (int i = 0; i < 4000; ++i) f.motion(i, 1);
  EXPECT_EQ(f.hist.size(), 4000u);
  f.motion(4000, 1);
  EXPECT_EQ(f.hist.size(), 3001u);
  EXPECT_EQ(f.hist.front().t, 1000);
}

}  // namespace
}  // namespace marovek
