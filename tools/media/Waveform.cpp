#include "tools/media/Waveform.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include "shared/Base64.h"
#include "tools/media/FrameWork.h"
#include "tools/media/MediaError.h"
#include "tools/media/Mp3Lead.h"
#include "tools/media/PcmDecoder.h"
#include "tools/media/WavData.h"
#include "tools/media/WaveformColours.h"
#include "tools/media/WaveformColumns.h"

namespace marovek {
namespace {

constexpr int RATE = 44100;
// A generous bound on what a column takes while the waveform is built and sent: six growing
// float measures, its colour, its bytes and their base64 text, the transients' work.
constexpr std::size_t BYTES_PER_COLUMN = 256;

uint8_t height(float v) {
  return uint8_t(std::min<long>(std::lround(double(v) / 1.143 * 127), 127));
}

// The value at `index` of v sorted.
double at(std::vector<double> v, std::size_t index) {
  std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(index), v.end());
  return v[index];
}

std::vector<Transient> transients(const WaveformColumns& e, int cols) {
  if (cols < 9) return {};
  auto g = [](float v) { return std::log(1000.0 * v + 1); };
  // Each column's logs are taken once and used twice.
  std::vector<double> gLow(cols), gMid(cols), gHigh(cols);
  for (int j = 0; j < cols; ++j)
    gLow[j] = g(e.lows[j]), gMid[j] = g(e.mids[j]), gHigh[j] = g(e.highs[j]);
  std::vector<double> flux(cols, 0.0), rise(cols, 0.0);
  for (int j = 1; j < cols; ++j) {
    flux[j] = 1.5 * std::max(gLow[j] - gLow[j - 1], 0.0) +
              std::max(gMid[j] - gMid[j - 1], 0.0) +
              0.7 * std::max(gHigh[j] - gHigh[j - 1], 0.0);
    const double before = std::max(e.lows[j - 1], j >= 2 ? e.lows[j - 2] : 0.0f);
    rise[j] = std::max(double(e.lows[j]) - before, 0.0);
  }
  const double threshold = 1.5 * at(flux, std::size_t(double(cols - 1) * 0.6));

  std::vector<Transient> raw;
  for (int i = 3; i <= cols - 4; ++i) {
    const double f = flux[i];
    if (!(f > threshold && f > 0.05)) continue;
    if (!(f > flux[i - 3] && f > flux[i - 2] && f > flux[i - 1])) continue;
    if (f < flux[i + 1] || f < flux[i + 2] || f < flux[i + 3]) continue;
    raw.push_back({i, f, *std::max_element(rise.begin() + i - 1, rise.begin() + i + 4)});
  }
  const std::size_t m = raw.size();
  if (m == 0) return raw;
  std::vector<double> s(m), k(m);
  for (std::size_t i = 0; i < m; ++i) s[i] = raw[i].s, k[i] = raw[i].k;
  const double sNorm = std::max(1e-9, at(s, std::size_t(double(m - 1) * 0.99)));
  const double kNorm = std::max(1e-12, at(k, std::size_t(double(m - 1) * 0.98)));
  for (auto& t : raw) {
    t.s = std::min(t.s / sNorm, 1.0);
    t.k = std::min(t.k / kNorm, 1.0);
  }
  return raw;
}

}  // namespace

struct WaveformBuilder::State {
  AnalysisSettings settings = analysisSettings();
  FrameWork work{settings.threads};
  Segmenter segmenter;
  WaveformColumns columns;
  ColourPass colours;

  explicit State(std::size_t lead)
      : segmenter(lead, settings.segmentFrames),
        columns(lead),
        colours(work, RATE, WF_RATE, lead) {
    colours.measureColumns(&columns);
  }
  // Tasks still queued or running point into the lane and the colour pass.
  ~State() { work.stop(); }

  void sealed(SegmentPtr seg) {
    colours.add(seg);
    // Audio that comes faster than it is analysed waits in the decoder's pipe.
    work.throttle(FrameWork::THROTTLE);
  }
};

WaveformBuilder::WaveformBuilder(std::size_t leadFrames)
    : s_(std::make_unique<State>(leadFrames)) {}

WaveformBuilder::~WaveformBuilder() = default;

void WaveformBuilder::add(std::span<const int16_t> samples) {
  s_->segmenter.add(samples, [this](SegmentPtr seg) { s_->sealed(std::move(seg)); });
}

Waveform WaveformBuilder::finish(bool withTransients) {
  State& s = *s_;
  const std::size_t frames =
      s.segmenter.finish([this](SegmentPtr seg) { s_->sealed(std::move(seg)); });
  // Whole numbers keep ⌈frames ÷ 352.8⌉ and ⌊f ÷ 352.8⌋ exact.
  const auto cols = int((frames * WF_RATE + RATE - 1) / RATE);
  s.colours.end(frames);
  s.work.wait();
  s.columns.resize(std::size_t(cols));

  Waveform w;
  w.cols = cols;
  w.data.assign(std::size_t(cols) * 4, 0);
  w.lr.assign(std::size_t(cols) * 2, 0);
  if (cols == 0) return w;
  const auto colours = s.colours.colours();
  const WaveformColumns& c = s.columns;
  for (int j = 0; j < cols; ++j) {
    w.data[4 * j] = height(c.peak[j]);
    if (std::size_t(j) < colours.size())
      for (int ch = 0; ch < 3; ++ch) w.data[4 * j + 1 + ch] = colours[j][ch] >> 1;
    w.lr[2 * j] = height(c.peakL[j]);
    w.lr[2 * j + 1] = height(c.peakR[j]);
  }
  if (withTransients) w.tr = transients(c, cols);
  return w;
}

Waveform buildWaveform(std::span<const int16_t> pcm, std::size_t leadFrames) {
  WaveformBuilder builder(leadFrames);
  builder.add(pcm);
  return builder.finish();
}

namespace {

// The user waits for the converter: what does not need its output is done while it starts up,
// and the columns are finished while it winds down.
Waveform compute(const std::string& path, bool withTransients) {
  std::optional<WaveformBuilder> builder;
  Waveform w;
  // The audio streams through; only the columns stay, and they are what the memory cap bounds,
  // so a track of many hours still gets its waveform.
  const std::size_t maxCols = converterSettings().maxPcmBytes / BYTES_PER_COLUMN;
  std::size_t frames = 0;
  auto started = [&] {
    // A file that hangs holds this read no longer than it holds the decode.
    const double lead = mp3LeadSeconds(path, std::chrono::steady_clock::now() + decodeTimeout());
    frames = lead > 0 ? std::size_t(std::lround(lead * RATE)) : 0;
    builder.emplace(frames);
  };
  auto take = [&](std::span<const int16_t> pcm) {
    frames += pcm.size() / 2;
    if (frames / RATE * WF_RATE > maxCols) throw MediaError(DECODE_TOO_LONG);
    builder->add(pcm);
  };
  auto ended = [&] {
    w = builder->finish(withTransients);
    builder.reset();
  };
  streamDecodedPCM(path, 2, RATE, PcmSink{started, take, ended});
  return w;
}

}  // namespace

Waveform computeWaveform(const std::string& path) { return compute(path, true); }

JS waveformJSON(const std::string& path) {
  // The program's result carries no transients.
  const Waveform w = compute(path, false);
  return JS::Object{{"rate", WF_RATE},
                    {"cols", w.cols},
                    {"data", Base64::encode(std::span<const uint8_t>(w.data))},
                    {"lr", Base64::encode(std::span<const uint8_t>(w.lr))}};
}

}  // namespace marovek
