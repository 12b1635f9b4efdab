#include "tools/media/Waveform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <span>

#include "tests/fixtures/media/dsp_signals.h"
#include "tools/media/FrameWork.h"
#include "tools/media/MediaError.h"
#include "tools/media/Mp3Lead.h"
#include "tools/media/PcmDecoder.h"
#include "tools/media/WaveformColours.h"

namespace marovek {
namespace {

int column(std::size_t frame) { return int(frame * WF_RATE / 44100); }

// Full-scale single-sample clicks at the given frames on both channels.
std::vector<int16_t> clicks(std::size_t frames, const std::vector<std::size_t>& at) {
  std::vector<int16_t> pcm(frames * 2, 0);
  for (auto f : at) pcm[2 * f] = pcm[2 * f + 1] = 29490;
  return pcm;
}

TEST(Waveform, ColumnCountFollowsFramesAndLead) {
  struct Case {
    std::size_t frames, lead;
    int cols;
  };
  const std::vector<Case> cases = {
      {0, 0, 0},     {1, 0, 1},       {352, 0, 1},  {353, 0, 2},        {2822, 0, 8}, {3528, 0, 10},
      {3529, 0, 11}, {44100, 0, 125}, {0, 1152, 4}, {44100, 1152, 129}, {1, 2257, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.frames << " frames, lead " << c.lead);
    const std::vector<int16_t> pcm(c.frames * 2, 0);
    const Waveform w = buildWaveform(pcm, c.lead);
    EXPECT_EQ(w.cols, c.cols);
    EXPECT_EQ(w.data.size(), std::size_t(4 * c.cols));
    EXPECT_EQ(w.lr.size(), std::size_t(2 * c.cols));
    // Silence, stored or lead, is height 0 and colour 0.
    EXPECT_TRUE(std::all_of(w.data.begin(), w.data.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(w.lr.begin(), w.lr.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(w.tr.empty());
  }
  // A trailing odd sample is no frame.
  EXPECT_EQ(buildWaveform(std::vector<int16_t>{5}, 0).cols, 0);
}

TEST(Waveform, HeightsOfSquareWaves) {
  // Left full scale, right half scale, as 100 Hz squares.
  const auto pcm = test::stereo(44100, [](std::size_t f) {
    const double s = (f / 220) % 2 ? 1.0 : -1.0;
    return std::pair{s, s / 2};
  });
  std::vector<int16_t> full = pcm;
  for (std::size_t i = 0; i < full.size(); i += 2) full[i] = full[i] < 0 ? -32768 : 32767;
  const Waveform w = buildWaveform(full, 0);
  ASSERT_EQ(w.cols, 125);
  for (int j = 0; j < w.cols; ++j) {
    SCOPED_TRACE(j);
    EXPECT_EQ(w.data[4 * j], 111);
    EXPECT_EQ(w.lr[2 * j], 111);
    EXPECT_EQ(w.lr[2 * j + 1], 56);
    for (int k = 1; k < 4; ++k) EXPECT_LT(w.data[4 * j + k], 128);
  }
}

TEST(Waveform, ColourBytesAreHalvedColours) {
  const auto pcm = test::sine(1000, 0.8, 0.5);
  const auto colours = seratoWaveColors(pcm);
  const Waveform w = buildWaveform(pcm, 0);
  ASSERT_EQ(colours.size(), std::size_t(w.cols));
  for (int j = 0; j < w.cols; ++j)
    for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(w.data[4 * j + 1 + ch], colours[j][ch] >> 1);
}

TEST(Waveform, TransientsAtOnsetsOnlyAndSpacedApart) {
  struct Case {
    const char* name;
    int spacing;  // columns between clicks
  };
  for (const Case c : {Case{"sparse", 30}, Case{"dense, equal flux", 3}, Case{"close", 5}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> at;
    for (int col = 10; col < 240; col += c.spacing) at.push_back(std::size_t(col * 352.8 + 100));
    const Waveform w = buildWaveform(clicks(88200, at), 0);
    ASSERT_EQ(w.cols, 250);
    int last = -100;
    for (const auto& t : w.tr) {
      EXPECT_GE(t.c, 3);
      EXPECT_LE(t.c, w.cols - 4);
      EXPECT_GE(t.c - last, 4);
      EXPECT_GT(t.s, 0);
      EXPECT_LE(t.s, 1);
      EXPECT_GE(t.k, 0);
      EXPECT_LE(t.k, 1);
      last = t.c;
    }
    if (c.spacing == 30) {
      // Every click starts a transient in its own column.
      ASSERT_EQ(w.tr.size(), at.size());
      for (std::size_t i = 0; i < at.size(); ++i) EXPECT_EQ(w.tr[i].c, column(at[i]));
      EXPECT_DOUBLE_EQ(
          std::max_element(w.tr.begin(), w.tr.end(), [](auto& a, auto& b) { return a.s < b.s; })->s,
          1.0);
    }
  }
  // Fewer than nine columns never have transients.
  EXPECT_TRUE(buildWaveform(clicks(2822, {1000, 2000}), 0).tr.empty());
}

TEST(Waveform, FileDecodeMatchesSamples) {
  test::DspFolder dir;
  const auto pcm = test::sine(200, 0.5, 1.0);
  test::writeWav(dir / "tone.wav", pcm, 2, 44100);
  const Waveform fromFile = computeWaveform(dir / "tone.wav");
  const Waveform direct = buildWaveform(pcm, 0);
  EXPECT_EQ(fromFile.cols, 125);
  EXPECT_EQ(fromFile.data, direct.data);
  EXPECT_EQ(fromFile.lr, direct.lr);

  // A mono file shows at full height in both channels.
  test::writeWav(dir / "mono.wav", test::sine(200, 0.5, 1.0, 44100, 1), 1, 44100);
  const Waveform mono = computeWaveform(dir / "mono.wav");
  EXPECT_EQ(mono.data, direct.data);
  EXPECT_EQ(mono.lr, direct.lr);

  test::writeWav(dir / "empty.wav", {}, 2, 44100);
  EXPECT_EQ(computeWaveform(dir / "empty.wav").cols, 0);
  EXPECT_EQ(waveformJSON(dir / "empty.wav").text(), R"({"rate":125,"cols":0,"data":"","lr":""})");
}

// The audio streams through the waveform: the memory cap bounds the columns it keeps, not the
// audio decoded. With room for 1 s of decoded audio, 2 s get their 250 columns; with room for a
// few columns only, the waveform fails as too long.
TEST(Waveform, TheMemoryCapBoundsTheColumnsNotTheDecodedLength) {
  test::DspFolder dir;
  const auto pcm = test::sine(200, 0.5, 2.0);
  test::writeWav(dir / "tone.wav", pcm, 2, 44100);
  const Waveform direct = buildWaveform(pcm, 0);
  struct Restore {
    ~Restore() { setConverterSettings({}); }
  } restore;
  ConverterSettings s;
  s.maxPcmBytes = 44100 * 4;
  setConverterSettings(s);
  const Waveform w = computeWaveform(dir / "tone.wav");
  EXPECT_EQ(w.cols, 250);
  EXPECT_EQ(w.data, direct.data);
  EXPECT_EQ(w.lr, direct.lr);
  s.maxPcmBytes = 1000;
  setConverterSettings(s);
  try {
    computeWaveform(dir / "tone.wav");
    ADD_FAILURE() << "no error";
  } catch (const MediaError& e) {
    EXPECT_EQ(e.description(), "файл слишком длинный для декодирования");
  }
}

TEST(Waveform, Mp3ClicksLineUpOnceTheLeadIsApplied) {
  test::DspFolder dir;
  const std::vector<std::size_t> at = {22050, 44100, 66150};
  test::writeWav(dir / "clicks.wav", clicks(88200, at), 2, 44100);
  ASSERT_TRUE(test::encodeMp3(dir / "clicks.wav", dir / "clicks.mp3"));

  // The converter drops exactly the priming samples: the clicks stay where they were written.
  const auto pcm = decodePCM(dir / "clicks.mp3", 2, 44100);
  for (auto f : at) {
    std::size_t best = f - 2000;
    for (std::size_t i = f - 2000; i < f + 2000; ++i)
      if (std::abs(pcm[2 * i]) > std::abs(pcm[2 * best])) best = i;
    EXPECT_NEAR(double(best), double(f), 2);
  }

  // The lead puts back the Info frame (1152), the encoder delay (576) and the decoder's own
  // (529), so that columns sit where a player that drops nothing has the clicks.
  const auto lead = std::size_t(std::lround(mp3LeadSeconds(dir / "clicks.mp3") * 44100));
  EXPECT_EQ(lead, 1152u + 576 + 529);
  const Waveform w = computeWaveform(dir / "clicks.mp3");
  EXPECT_EQ(w.cols, int((88200 + lead) * 125 + 44099) / 44100);
  for (auto f : at) {
    const int want = column(f + lead);
    const int peak =
        int(std::max_element(w.data.begin() + 4 * (want - 5), w.data.begin() + 4 * (want + 6)) -
            w.data.begin()) /
        4;
    EXPECT_EQ(peak, want);
  }
}

// Bass beats, a gliding tone and noise, with silence at both ends: every part of the analysis
// has something to show.
std::vector<int16_t> music(double seconds) {
  std::uint32_t seed = 1;
  auto noise = [&] {
    seed = seed * 1664525u + 1013904223u;
    return double(seed >> 8) / double(1 << 24) - 0.5;
  };
  const auto frames = std::size_t(seconds * 44100);
  return test::stereo(frames, [&](std::size_t f) {
    const double t = double(f) / 44100;
    if (f < 3000 || f + 5000 > frames) return std::pair{0.0, 0.0};
    const double beat = 0.5 * std::sin(2 * std::numbers::pi * 55 * t) * std::exp(-8 * std::fmod(t, 0.5));
    const double glide = 0.2 * std::sin(2 * std::numbers::pi * (300 + 900 * t) * t);
    return std::pair{beat + glide + 0.05 * noise(), beat - glide + 0.08 * noise()};
  });
}

struct Sharing {
  int threads;
  std::size_t segmentFrames, pieceSamples;
};

// However the work is shared out and however the audio arrives, the result is the same.
TEST(Waveform, SameResultWhateverTheThreadsAndPieces) {
  const auto pcm = music(6.0);
  setAnalysisSettings({.threads = 1});
  const Waveform ref = buildWaveform(pcm, 2257);
  const auto refColours = seratoWaveColors(pcm, 44100, 125, 2257);
  ASSERT_EQ(ref.cols, int(((pcm.size() / 2 + 2257) * 125 + 44099) / 44100));
  ASSERT_FALSE(ref.tr.empty());
  ASSERT_TRUE(std::any_of(refColours.begin(), refColours.end(),
                          [](const Colour& c) { return c[0] > 0; }));
  for (const Sharing& c : {Sharing{1, 1000, 777}, Sharing{2, 32768, 1 << 20},
                           Sharing{2, 1024, 4097}, Sharing{8, 5000, 3}, Sharing{8, 32768, 65535}}) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, segments of " << c.segmentFrames
                                    << ", pieces of " << c.pieceSamples);
    setAnalysisSettings({.threads = c.threads, .segmentFrames = c.segmentFrames});
    WaveformBuilder builder(2257);
    for (std::size_t at = 0; at < pcm.size(); at += c.pieceSamples)
      builder.add(std::span(pcm).subspan(at, std::min(c.pieceSamples, pcm.size() - at)));
    const Waveform w = builder.finish();
    EXPECT_EQ(w.cols, ref.cols);
    EXPECT_EQ(w.data, ref.data);
    EXPECT_EQ(w.lr, ref.lr);
    ASSERT_EQ(w.tr.size(), ref.tr.size());
    for (std::size_t i = 0; i < w.tr.size(); ++i) {
      EXPECT_EQ(w.tr[i].c, ref.tr[i].c);
      EXPECT_EQ(w.tr[i].s, ref.tr[i].s);
      EXPECT_EQ(w.tr[i].k, ref.tr[i].k);
    }
    EXPECT_EQ(seratoWaveColors(pcm, 44100, 125, 2257), refColours);
  }
  setAnalysisSettings({});
}

TEST(Waveform, FileDecodeIsTheSameOnAnyNumberOfThreads) {
  test::DspFolder dir;
  const auto pcm = music(4.0);
  test::writeWav(dir / "music.wav", pcm, 2, 44100);
  setAnalysisSettings({.threads = 1});
  const Waveform direct = buildWaveform(pcm, 0);
  for (int threads : {1, 2, 8}) {
    SCOPED_TRACE(threads);
    setAnalysisSettings({.threads = threads, .segmentFrames = 4096});
    const Waveform w = computeWaveform(dir / "music.wav");
    EXPECT_EQ(w.data, direct.data);
    EXPECT_EQ(w.lr, direct.lr);
    EXPECT_EQ(w.tr.size(), direct.tr.size());
  }
  setAnalysisSettings({});
}

}  // namespace
}  // namespace marovek
