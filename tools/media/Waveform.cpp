#include "tools/media/Waveform.h"

#include <algorithm>
#include <cmath>
#include <future>

#include "shared/Base64.h"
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

}  // namespace

Waveform buildWaveform(std::span<const int16_t> pcm, std::size_t leadFrames) {
  const std::size_t frames = leadFrames + pcm.size() / 2;
  // Whole numbers keep ⌈frames ÷ 352.8⌉ and ⌊f ÷ 352.8⌋ exact.
  const auto cols = int((frames * WF_RATE + RATE - 1) / RATE);
  Waveform w;
  w.cols = cols;
  w.data.assign(std::size_t(cols) * 4, 0);
  w.lr.assign(std::size_t(cols) * 2, 0);
  if (cols == 0) return w;

  // The colours take the longest; they run beside the one-pass measures below.
  auto colourTask = std::async(std::launch::async,
                               [&] { return seratoWaveColors(pcm, RATE, WF_RATE, leadFrames); });

  std::vector<float> peakL(cols), peakR(cols), peak(cols);
  Energies e{std::vector<float>(cols), std::vector<float>(cols), std::vector<float>(cols)};
  constexpr double a600 = 0.081933558283669, a4000 = 0.4344199454321238;
  double lp1 = 0, lp2 = 0, lp3 = 0, lp4 = 0;
  // The lead is silence from filters at rest: nothing to accumulate there.
  for (auto j = std::size_t(leadFrames * WF_RATE / RATE); j < std::size_t(cols); ++j) {
    // Frames of column j: ⌈352.8·j⌉ up to ⌈352.8·(j + 1)⌉.
    const std::size_t first = std::max((j * RATE + WF_RATE - 1) / WF_RATE, leadFrames);
    const std::size_t last = std::min(((j + 1) * RATE + WF_RATE - 1) / WF_RATE, frames);
    float pl = 0, pr = 0, low = 0, mid = 0, high = 0;
    for (std::size_t f = first; f < last; ++f) {
      const int l = pcm[2 * (f - leadFrames)], r = pcm[2 * (f - leadFrames) + 1];
      pl = std::max(pl, float(std::abs(l)) / 32768.0f);
      pr = std::max(pr, float(std::abs(r)) / 32768.0f);
      const double x = double(l + r) / 65536.0;
      lp1 += (x - lp1) * a600;
      lp2 += (lp1 - lp2) * a600;
      low += float(lp2 * lp2);
      lp3 += (x - lp3) * a4000;
      lp4 += (lp3 - lp4) * a4000;
      mid += float((lp4 - lp2) * (lp4 - lp2));
      high += float((x - lp4) * (x - lp4));
    }
    peakL[j] = pl;
    peakR[j] = pr;
    peak[j] = std::max(pl, pr);
    e.low[j] = low;
    e.mid[j] = mid;
    e.high[j] = high;
  }

  const auto colours = colourTask.get();
  for (int j = 0; j < cols; ++j) {
    w.data[4 * j] = height(peak[j]);
    if (std::size_t(j) < colours.size())
      for (int ch = 0; ch < 3; ++ch) w.data[4 * j + 1 + ch] = colours[j][ch] >> 1;
    w.lr[2 * j] = height(peakL[j]);
    w.lr[2 * j + 1] = height(peakR[j]);
  }
  w.tr = transients(e, cols);
  return w;
}

Waveform computeWaveform(const std::string& path) {
  const double lead = mp3LeadSeconds(path);
  const auto leadFrames = lead > 0 ? std::size_t(std::lround(lead * RATE)) : 0;
  Waveform w;
  withDecodedPCM(path, 2, RATE,
                 [&](std::span<const int16_t> pcm) { w = buildWaveform(pcm, leadFrames); });
  return w;
}

JS waveformJSON(const std::string& path) {
  const Waveform w = computeWaveform(path);
  return JS::Object{{"rate", WF_RATE},
                    {"cols", w.cols},
                    {"data", Base64::encode(std::span<const uint8_t>(w.data))},
                    {"lr", Base64::encode(std::span<const uint8_t>(w.lr))}};
}

}  // namespace marovek
