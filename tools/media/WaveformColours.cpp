#include "tools/media/WaveformColours.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <mutex>
#include <numbers>
#include <thread>

#include "tools/media/FftwPlan.h"
#include "tools/media/WaveformTables.h"

namespace marovek {
namespace {

constexpr int N = 1024;
constexpr int BINS = N / 2;
constexpr int BLOCK = 128;
constexpr float SCALE = 1.0f / 65536.0f;

struct Band {
  int lo, hi;
};

// Weight of every bin per channel, from the response curve at the bin's frequency.
std::array<std::array<float, BINS>, 3> channelWeights(double rate) {
  std::array<std::array<float, BINS>, 3> weights{};
  const auto& tables = serResponse();
  for (int ch = 0; ch < 3; ++ch) {
    const auto& t = tables[ch];
    for (int k = 0; k < BINS; ++k) {
      const double f = k * rate / N;
      if (f < 20 || f > 20000) continue;
      int lo = 0, hi = SER_POINTS - 1;
      while (hi - lo > 1) {
        const int mid = (lo + hi) / 2;
        if (f > serF(mid))
          lo = mid;
        else
          hi = mid;
      }
      const double span = std::max(serF(hi) - serF(lo), 1e-9);
      const double u = std::clamp((f - serF(lo)) / span, 0.0, 1.0);
      const double v = t[lo] + (t[hi] - t[lo]) * u;
      if (v > 45) weights[ch][k] = float(std::pow(10.0, (v - 100) / (SER_SLOPE[ch] * 10)));
    }
  }
  return weights;
}

std::vector<Band> bands(double rate) {
  std::vector<Band> out;
  for (std::size_t b = 0; b + 1 < SER_EDGES.size(); ++b) {
    const int lo = int(std::floor(SER_EDGES[b] / rate * N));
    const int hi = std::min(int(std::floor(SER_EDGES[b + 1] / rate * N)), BINS);
    if (lo < hi) out.push_back({lo, hi});
  }
  return out;
}

// Squared magnitudes in the packed real-FFT layout: bin 0 carries DC and Nyquist together.
void power(fftwf_plan plan, float* in, fftwf_complex* out, float* p) {
  fftwf_execute_dft_r2c(plan, in, out);
  p[0] = out[0][0] * out[0][0] + out[BINS][0] * out[BINS][0];
  for (int k = 1; k < BINS; ++k) p[k] = out[k][0] * out[k][0] + out[k][1] * out[k][1];
}

// Peak and energy of the four level signals (full band, bass, mids, highs) per block of frames.
struct Blocks {
  std::vector<std::array<float, 4>> peak, energy;
};

Blocks blockPass(std::span<const int16_t> pcm, std::size_t lead, std::size_t frames, double rate) {
  const std::size_t n = (frames + BLOCK - 1) / BLOCK;
  Blocks b{std::vector<std::array<float, 4>>(n), std::vector<std::array<float, 4>>(n)};
  auto coef = [&](double f) { return float(1 - std::exp(-2 * std::numbers::pi * f / rate)); };
  const float b250 = coef(250), b600 = coef(600), b4000 = coef(4000);
  float a1 = 0, a2 = 0, m1 = 0, m2 = 0, h1 = 0, h2 = 0;
  // The silent lead leaves every filter at rest, so its blocks stay zero.
  for (std::size_t blk = lead / BLOCK; blk < n; ++blk) {
    const std::size_t first = std::max(blk * BLOCK, lead);
    const std::size_t last = std::min((blk + 1) * BLOCK, frames);
    float pk[4] = {0, 0, 0, 0}, en[4] = {0, 0, 0, 0};
    for (std::size_t f = first; f < last; ++f) {
      const std::size_t s = 2 * (f - lead);
      const float x = float(int(pcm[s]) + int(pcm[s + 1])) * SCALE;
      a1 += (x - a1) * b250;
      a2 += (a1 - a2) * b250;
      m1 += (x - m1) * b600;
      m2 += (m1 - m2) * b600;
      h1 += (x - h1) * b4000;
      h2 += (h1 - h2) * b4000;
      const float sig[4] = {x, a2, h2 - m2, x - h2};
      for (int i = 0; i < 4; ++i) {
        pk[i] = std::max(pk[i], std::fabs(sig[i]));
        en[i] += sig[i] * sig[i];
      }
    }
    for (int i = 0; i < 4; ++i) {
      b.peak[blk][i] = pk[i];
      b.energy[blk][i] = en[i];
    }
  }
  return b;
}

// What every column's spectrum is weighed with: the window, the channel weights trimmed to the
// bins where they are not zero, and the reference level.
struct Spectra {
  struct Span {
    int lo, hi;
  };
  std::array<float, N> w;
  std::array<std::array<float, BINS>, 3> weights;
  std::array<std::vector<Span>, 3> spans;  // per channel, one per band with any weight
  float ref = 0;
  double rate;

  explicit Spectra(double r) : weights(channelWeights(r)), rate(r) {
    for (int i = 0; i < N; ++i) w[i] = float(0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / N));
    for (const Band& b : bands(rate)) {
      for (int ch = 0; ch < 3; ++ch) {
        int lo = b.lo, hi = b.hi;
        while (lo < hi && weights[ch][lo] == 0) ++lo;
        while (hi > lo && weights[ch][hi - 1] == 0) --hi;
        if (lo < hi) spans[ch].push_back({lo, hi});
      }
    }
  }

  // A full-scale 1 kHz tone through the window is the unit of level.
  bool reference(fftwf_plan plan) {
    FftwBuffer<float> in(N);
    FftwBuffer<fftwf_complex> out(BINS + 1);
    if (!in.get() || !out.get()) return false;
    for (int i = 0; i < N; ++i)
      in[i] = float(std::sin(2 * std::numbers::pi * 1000 * i / rate)) * w[i];
    std::array<float, BINS> p;
    power(plan, in.get(), out.get(), p.data());
    double e = 0;
    for (float v : p) e += v;
    ref = float(1 / e);
    return true;
  }

  std::array<double, 3> levels(const std::array<float, BINS>& p) const {
    std::array<double, 3> raw{};
    for (int ch = 0; ch < 3; ++ch) {
      double s = 0;
      for (const Span& b : spans[ch]) {
        float acc = 0;
        for (int k = b.lo; k < b.hi; ++k) acc += p[k] * weights[ch][k];
        s += std::sqrt(double(ref) * acc);
      }
      const double s2 = s * s;
      const double level = s2 > 0 ? 100 + 10 * SER_SLOPE[ch] * std::log10(16 * s2) : 0;
      raw[ch] = std::max(std::min(level, 255.0), 40.0);
    }
    return raw;
  }
};

}  // namespace

std::array<double, 3> seratoCurve(const std::array<double, 3>& raw,
                                  const std::optional<std::array<double, 8>>& features) {
  const std::array<double, 3> x = {std::min(raw[0], SER_CAP[0]), std::min(raw[1], SER_CAP[1]),
                                   std::min(raw[2], SER_CAP[2])};
  static constexpr int OTHER[3][2] = {{1, 2}, {0, 2}, {0, 1}};
  std::array<double, 3> out{};
  for (int ch = 0; ch < 3; ++ch) {
    const double* c = features ? SER_CURVE2[ch] : SER_CURVE[ch];
    double y = c[0] + c[1] * x[ch];
    for (int k = 0; k < 5; ++k) y += c[2 + k] * std::max(x[ch] - SER_KNOTS[k], 0.0);
    y += c[7] * x[OTHER[ch][0]] + c[8] * x[OTHER[ch][1]];
    if (features)
      for (int j = 0; j < 8; ++j) y += (*features)[j] * c[9 + j];
    out[ch] = std::max(std::min(y, 255.0), 40.0);
  }
  return out;
}

std::vector<Colour> seratoWaveColors(std::span<const int16_t> pcm, double rate, double colsPerSec,
                                     std::size_t leadFrames) {
  const std::size_t frames = leadFrames + pcm.size() / 2;
  const auto columns = std::size_t(std::ceil(double(frames) * colsPerSec / rate));
  if (columns == 0) return {};
  fftwf_plan plan = sharedRealFftPlan(N);
  if (!plan) return {};

  Spectra spectra(rate);
  if (!spectra.reference(plan)) return {};
  // The level features need the whole track's filters in order; they run beside the spectra.
  auto blocksTask =
      std::async(std::launch::async, [&] { return blockPass(pcm, leadFrames, frames, rate); });

  std::vector<std::array<double, 3>> raw(columns);
  const auto total = std::ptrdiff_t(frames), lead = std::ptrdiff_t(leadFrames);
  auto centreOf = [&](std::size_t c) {
    return std::ptrdiff_t(std::floor((double(c) + 0.5) * rate / colsPerSec));
  };
  bool ok = true;
  std::mutex okLock;
  auto work = [&](std::size_t from, std::size_t to) {
    FftwBuffer<float> in(N);
    FftwBuffer<fftwf_complex> out(BINS + 1);
    if (!in.get() || !out.get()) {
      std::lock_guard guard(okLock);
      ok = false;
      return;
    }
    std::array<float, BINS> p;
    for (std::size_t c = from; c < to; ++c) {
      const std::ptrdiff_t start = centreOf(c) - N / 2;
      // Only the part of the window over stored samples is read; lead and outside are zeros.
      const std::ptrdiff_t lo = std::max(start, lead), hi = std::min(start + N, total);
      std::fill(in.get(), in.get() + N, 0.0f);
      for (std::ptrdiff_t f = lo; f < hi; ++f) {
        const std::size_t s = std::size_t(2 * (f - lead));
        in[int(f - start)] = float(int(pcm[s]) + int(pcm[s + 1])) * SCALE * spectra.w[f - start];
      }
      power(plan, in.get(), out.get(), p.data());
      raw[c] = spectra.levels(p);
    }
  };
  // Columns are independent: long tracks are shared out over the cores.
  const std::size_t threads =
      columns < 4096 ? 1 : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  std::vector<std::future<void>> parts;
  for (std::size_t t = 1; t < threads; ++t)
    parts.push_back(
        std::async(std::launch::async, work, columns * t / threads, columns * (t + 1) / threads));
  work(0, columns / threads);
  for (auto& part : parts) part.get();
  const Blocks blocks = blocksTask.get();
  if (!ok) return {};

  const auto nBlocks = std::ptrdiff_t(blocks.peak.size());
  std::vector<Colour> colours(columns);
  for (std::size_t c = 0; c < columns; ++c) {
    const std::ptrdiff_t centre = centreOf(c), start = centre - N / 2;
    const std::ptrdiff_t bs = start < 0 ? 0 : start / BLOCK;
    const std::ptrdiff_t be = std::max(std::min((centre + N / 2) / BLOCK, nBlocks), bs + 1);
    std::array<double, 8> features{};
    for (int s = 0; s < 4; ++s) {
      float pmax = 0;
      double esum = 0;
      for (std::ptrdiff_t b = bs; b < std::min(be, nBlocks); ++b) {
        pmax = std::max(pmax, blocks.peak[b][s]);
        esum += blocks.energy[b][s];
      }
      const double pk = 20 * std::log10(std::max(1e-6, double(pmax)));
      features[2 * s] = pk;
      features[2 * s + 1] = pk - 10 * std::log10(std::max(1e-12, esum / N));
    }
    const auto display = seratoCurve(raw[c], features);
    if (display[0] <= 42 && display[1] <= 42 && display[2] <= 42) continue;
    for (int ch = 0; ch < 3; ++ch) colours[c][ch] = uint8_t(std::lround(display[ch]));
  }
  return colours;
}

}  // namespace marovek
