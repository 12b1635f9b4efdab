#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "tests/fixtures/media/dsp_signals.h"
#include "tools/media/Lanes.h"
#include "tools/media/WaveformColours.h"

namespace marovek {
namespace {

// Sines colour their columns after where their energy lies; every column whose window lies
// wholly inside the tone must be within COLOUR_TOLERANCE of the reference colour per channel.
constexpr int COLOUR_TOLERANCE = 6;

TEST(WaveformColours, SinesTakeTheirBandsColour) {
  struct Case {
    double hz, amplitude;
    Colour expected;
  };
  const std::vector<Case> cases = {
      {50, 1.0, {197, 45, 40}}, {1000, 1.0, {69, 222, 71}}, {10000, 1.0, {40, 60, 237}},
      {50, 0.1, {72, 40, 40}},  {1000, 0.1, {40, 76, 48}},  {10000, 0.1, {40, 40, 81}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.hz << " Hz at " << c.amplitude);
    const auto colours = seratoWaveColors(test::sine(c.hz, c.amplitude, 1.0));
    ASSERT_EQ(colours.size(), 125u);
    for (std::size_t j = 3; j + 3 < colours.size(); ++j)
      for (int ch = 0; ch < 3; ++ch)
        EXPECT_NEAR(colours[j][ch], c.expected[ch], COLOUR_TOLERANCE) << "column " << j;
  }
}

// The filter loop's one step outside the vector extensions, in both forms: the same float
// bits for every double, rounding ties, float range edges, subnormals, infinities and NaN.
TEST(WaveformColours, NarrowingIsTheSameInBothForms) {
  const double inf = std::numeric_limits<double>::infinity();
  const double fmax = std::numeric_limits<float>::max(), fmin = std::numeric_limits<float>::min();
  std::vector<double> values = {0.0,
                                -0.0,
                                1.0,
                                -1.0,
                                1.0 + 0x1p-24,
                                1.0 + 0x1p-23 + 0x1p-24,
                                1.0 + 0x1p-24 + 0x1p-52,
                                fmax,
                                fmax * (1 + 0x1p-25),
                                fmax * 2,
                                -fmax * 2,
                                fmin,
                                fmin / 3,
                                0x1p-149,
                                0x1p-150,
                                0x1p-151,
                                1e-300,
                                inf,
                                -inf,
                                std::numeric_limits<double>::quiet_NaN(),
                                1e300};
  std::mt19937_64 rng(9);
  for (int i = 0; i < 20000; ++i) values.push_back(std::bit_cast<double>(rng()));
  auto bits = [](lanes::F4 f, int k) { return std::bit_cast<uint32_t>(f[k]); };
  for (size_t i = 0; i + 1 < values.size(); ++i) {
    const lanes::D2 d = {values[i], values[i + 1]};
    const lanes::F4 plain = lanes::narrowPlain(d), vector = lanes::narrowVector(d);
    for (int k = 0; k < 4; ++k) {
      if (std::isnan(plain[k])) {
        EXPECT_TRUE(std::isnan(vector[k])) << values[i] << " lane " << k;
        continue;
      }
      EXPECT_EQ(bits(vector, k), bits(plain, k))
          << values[i] << ", " << values[i + 1] << " lane " << k;
    }
    EXPECT_EQ(bits(plain, 2) | bits(plain, 3), 0u);
  }
}

TEST(WaveformColours, SilenceAndEdges) {
  EXPECT_TRUE(seratoWaveColors({}).empty());
  // Silence is colourless, stored or lead.
  for (const auto& c : seratoWaveColors(std::vector<int16_t>(2 * 4410, 0), 44100, 125, 1000))
    EXPECT_EQ(c, (Colour{0, 0, 0}));
  EXPECT_EQ(seratoWaveColors({}, 44100, 125, 1000).size(), 3u);

  // A tone after a silent lead is coloured only where the window reaches it: the lead's first
  // column sees nothing, the column at the tone's start sees half a window of it.
  const auto tone = test::sine(1000, 1.0, 0.2);
  const auto led = seratoWaveColors(tone, 44100, 125, 44100);
  ASSERT_EQ(led.size(), 125u + 25);
  EXPECT_EQ(led[0], (Colour{0, 0, 0}));
  EXPECT_EQ(led[120], (Colour{0, 0, 0}));
  EXPECT_GT(led[125][1], 150);
  // The same tone with the lead as stored zeros gives the same colours.
  std::vector<int16_t> stored(2 * 44100, 0);
  stored.insert(stored.end(), tone.begin(), tone.end());
  EXPECT_EQ(seratoWaveColors(stored), led);
}

TEST(WaveformColours, CurveMapsRawLevels) {
  using Features = std::optional<std::array<double, 8>>;
  struct Case {
    std::array<double, 3> raw;
    Features features;
    std::array<double, 3> display;
  };
  const std::vector<Case> cases = {
      {{100, 100, 100}, std::nullopt, {76.419405, 103.264585, 121.390323}},
      {{200, 150, 120}, std::nullopt, {205.451129, 176.451444, 165.862236}},
      // Raw levels are capped per channel, display levels at 255.
      {{300, 300, 300}, std::nullopt, {255, 219.788883, 235.432381}},
      {{180, 120, 60},
       std::array<double, 8>{-3, 6, -5, 8, -20, 10, -30, 12},
       {169.897872, 91.658459, 54.010404}},
      // Silence's features keep every channel at the floor.
      {{40, 40, 40}, std::array<double, 8>{-120, 0, -120, 0, -120, 0, -120, 0}, {40, 40, 40}},
  };
  for (const auto& c : cases) {
    const auto out = seratoCurve(c.raw, c.features);
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(out[ch], c.display[ch], 1e-5) << ch;
  }
}

}  // namespace
}  // namespace marovek
