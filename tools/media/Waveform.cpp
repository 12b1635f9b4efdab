#include "tools/media/Waveform.h"

#include <algorithm>
#include <cmath>

#include "shared/Base64.h"
#include "tools/media/FrameWork.h"
#include "tools/media/Mp3Lead.h"
#include "tools/media/PcmDecoder.h"
#include "tools/media/WaveformColours.h"

namespace marovek {
namespace {

constexpr int RATE = 44100;

uint8_t height(float v) {
  return uint8_t(std::min<long>(std::lround(double(v) / 1.143 * 127), 127));
}

struct Energies {
  std::vector<float> low, mid, high;
};

double at(std::vector<double> v, std::size_t index) {
  std::sort(v.begin(), v.end());
  return v[index];
}

std::vector<Transient> transients(const Energies& e, int cols) {
  if (cols < 9) return {};
  auto g = [](float v) { return std::log(1000.0 * v + 1); };
  std::vector<double> flux(cols, 0.0), rise(cols, 0.0);
  for (int j = 1; j < cols; ++j) {
    flux[j] = 1.5 * std::max(g(e.low[j]) - g(e.low[j - 1]), 0.0) +
              std::max(g(e.mid[j]) - g(e.mid[j - 1]), 0.0) +
              0.7 * std::max(g(e.high[j]) - g(e.high[j - 1]), 0.0);
    const double before = std::max(e.low[j - 1], j >= 2 ? e.low[j - 2] : 0.0f);
    rise[j] = std::max(double(e.low[j]) - before, 0.0);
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

// The one-pass measures per column: peaks, and the low, mid and high energies from four
// one-pole filters that run on across column borders.
struct ColumnLane {
  static constexpr double a600 = 0.081933558283669, a4000 = 0.4344199454321238;
  double lp1 = 0, lp2 = 0, lp3 = 0, lp4 = 0;
  std::size_t col = 0, colEnd = 0;  // the column being summed and its first frame after it
  bool open = false;
  float pl = 0, pr = 0, low = 0, mid = 0, high = 0;
  std::vector<float> peakL, peakR, peak;
  Energies e;

  static std::size_t firstFrame(std::size_t j) { return (j * RATE + WF_RATE - 1) / WF_RATE; }

  explicit ColumnLane(std::size_t lead) {
    // The lead is silence from filters at rest: nothing to accumulate there.
    col = lead * WF_RATE / RATE;
    colEnd = firstFrame(col + 1);
  }

  void add(const Segment& seg) {
    // Locals, so that the filters stay in registers.
    double l1 = lp1, l2 = lp2, l3 = lp3, l4 = lp4;
    const int16_t* pcm = seg.samples.data() - 2 * seg.first;
    for (std::size_t f = seg.first; f < seg.end();) {
      const std::size_t last = std::min(colEnd, seg.end());
      open = open || f < last;
      float pL = pl, pR = pr, lo = low, mi = mid, hi = high;
      for (; f < last; ++f) {
        const int l = pcm[2 * f], r = pcm[2 * f + 1];
        pL = std::max(pL, float(std::abs(l)) / 32768.0f);
        pR = std::max(pR, float(std::abs(r)) / 32768.0f);
        const double x = double(l + r) / 65536.0;
        l1 += (x - l1) * a600;
        l2 += (l1 - l2) * a600;
        lo += float(l2 * l2);
        l3 += (x - l3) * a4000;
        l4 += (l3 - l4) * a4000;
        mi += float((l4 - l2) * (l4 - l2));
        hi += float((x - l4) * (x - l4));
      }
      pl = pL, pr = pR, low = lo, mid = mi, high = hi;
      if (f == colEnd) close();
    }
    lp1 = l1, lp2 = l2, lp3 = l3, lp4 = l4;
  }

  void close() {
    if (open) {
      for (auto* v : {&peakL, &peakR, &peak, &e.low, &e.mid, &e.high})
        if (v->size() <= col) v->resize(col + 1, 0.0f);
      peakL[col] = pl;
      peakR[col] = pr;
      peak[col] = std::max(pl, pr);
      e.low[col] = low;
      e.mid[col] = mid;
      e.high[col] = high;
    }
    pl = pr = low = mid = high = 0;
    open = false;
    ++col;
    colEnd = firstFrame(col + 1);
  }

  void resize(std::size_t cols) {
    for (auto* v : {&peakL, &peakR, &peak, &e.low, &e.mid, &e.high}) v->resize(cols, 0.0f);
  }
};

}  // namespace

struct WaveformBuilder::State {
  AnalysisSettings settings = analysisSettings();
  FrameWork work{settings.threads};
  Segmenter segmenter;
  ColumnLane columns;
  ColourPass colours;

  explicit State(std::size_t lead)
      : segmenter(lead, settings.segmentFrames),
        columns(lead),
        colours(work, RATE, WF_RATE, lead) {}
  // Tasks still queued or running point into the lane and the colour pass.
  ~State() { work.stop(); }

  void sealed(SegmentPtr seg) {
    work.lane(0, [this, seg] { columns.add(*seg); });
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

Waveform WaveformBuilder::finish() {
  State& s = *s_;
  const std::size_t frames =
      s.segmenter.finish([this](SegmentPtr seg) { s_->sealed(std::move(seg)); });
  // Whole numbers keep ⌈frames ÷ 352.8⌉ and ⌊f ÷ 352.8⌋ exact.
  const auto cols = int((frames * WF_RATE + RATE - 1) / RATE);
  s.colours.end(frames);
  s.work.lane(0, [&s, cols] {
    s.columns.close();
    s.columns.resize(std::size_t(cols));
  });
  s.work.wait();

  Waveform w;
  w.cols = cols;
  w.data.assign(std::size_t(cols) * 4, 0);
  w.lr.assign(std::size_t(cols) * 2, 0);
  if (cols == 0) return w;
  const auto colours = s.colours.colours();
  const ColumnLane& c = s.columns;
  for (int j = 0; j < cols; ++j) {
    w.data[4 * j] = height(c.peak[j]);
    if (std::size_t(j) < colours.size())
      for (int ch = 0; ch < 3; ++ch) w.data[4 * j + 1 + ch] = colours[j][ch] >> 1;
    w.lr[2 * j] = height(c.peakL[j]);
    w.lr[2 * j + 1] = height(c.peakR[j]);
  }
  w.tr = transients(c.e, cols);
  return w;
}

Waveform buildWaveform(std::span<const int16_t> pcm, std::size_t leadFrames) {
  WaveformBuilder builder(leadFrames);
  builder.add(pcm);
  return builder.finish();
}

Waveform computeWaveform(const std::string& path) {
  const double lead = mp3LeadSeconds(path);
  const auto leadFrames = lead > 0 ? std::size_t(std::lround(lead * RATE)) : 0;
  WaveformBuilder builder(leadFrames);
  streamDecodedPCM(path, 2, RATE, [&](std::span<const int16_t> pcm) { builder.add(pcm); });
  return builder.finish();
}

JS waveformJSON(const std::string& path) {
  const Waveform w = computeWaveform(path);
  return JS::Object{{"rate", WF_RATE},
                    {"cols", w.cols},
                    {"data", Base64::encode(std::span<const uint8_t>(w.data))},
                    {"lr", Base64::encode(std::span<const uint8_t>(w.lr))}};
}

}  // namespace marovek
