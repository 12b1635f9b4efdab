#include "tools/media/WaveformColours.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <numbers>

#include "tools/media/FftwPlan.h"
#include "tools/media/Lanes.h"
#include "tools/media/WaveformColumns.h"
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

namespace {

// Columns per task: enough to outweigh the hand-over, few enough to share a segment out.
constexpr std::size_t JOB_COLUMNS = 24;

using Levels = std::array<double, 3>;
using Features = std::array<double, 8>;

// Peak and energy of the four level signals (full band, bass, mids, highs) over a block of
// frames.
struct Block {
  std::array<float, 4> peak{}, energy{};
};

}  // namespace

struct ColourPass::State {
  FrameWork& work;
  double rate, colsPerSec;
  std::size_t lead;
  fftwf_plan plan = nullptr;
  std::shared_ptr<const Spectra> spectra;
  std::atomic<bool> ok{true};
  WaveformColumns* columns = nullptr;

  // Feeding side: the next column to queue and the segments its window may still reach.
  std::size_t nextColumn = 0;
  std::deque<SegmentPtr> recent;
  // Raw levels, one part per task in column order; each task fills its own part.
  std::deque<std::vector<Levels>> raw;
  std::size_t count = 0;  // of columns, once the end is known

  // The ordered part: filters through the whole track, the blocks that columns still need and
  // the features of the columns up to `featured`.
  struct BlockLane {
    float b250 = 0, b600 = 0, b4000 = 0;
    float a1 = 0, a2 = 0, m1 = 0, m2 = 0, h1 = 0, h2 = 0;
    std::size_t block = 0;  // the one being summed
    Block sums;
    std::deque<Block> done;  // blocks base, base + 1, ...
    std::size_t base = 0;
    std::vector<Features> features;
  } lane;

  State(FrameWork& w, double r, double c, std::size_t l) : work(w), rate(r), colsPerSec(c), lead(l) {
    auto coef = [&](double f) { return float(1 - std::exp(-2 * std::numbers::pi * f / rate)); };
    lane.b250 = coef(250);
    lane.b600 = coef(600);
    lane.b4000 = coef(4000);
    // The silent lead leaves every filter at rest, so its blocks stay zero.
    lane.block = lead / BLOCK;
  }

  std::ptrdiff_t centreOf(std::size_t c) const {
    return std::ptrdiff_t(std::floor((double(c) + 0.5) * rate / colsPerSec));
  }

  // The filters through the segment: the block sums, and the waveform's column measures
  // when it asked for them, in one loop. Filters of the same form run side by side in vector
  // registers; each lane does exactly the scalar arithmetic, so the sums are the same.
  template <bool COLUMNS>
  void levels(const Segment& seg) {
    using lanes::D2, lanes::F4, lanes::I4;
    auto& L = lane;
    WaveformColumns* C = columns;
    // The 250, 600 and 4000 Hz filters: first stages in s1, second stages in s2.
    const F4 b = {L.b250, L.b600, L.b4000, 0};
    F4 s1 = {L.a1, L.m1, L.h1, 0}, s2 = {L.a2, L.m2, L.h2, 0};
    // The column filters at 600 and 4000 Hz: lp1, lp3 in t1 and lp2, lp4 in t2.
    const D2 a = {WaveformColumns::a600, WaveformColumns::a4000};
    D2 t1 = {0, 0}, t2 = {0, 0};
    if constexpr (COLUMNS) t1 = D2{C->lp1, C->lp3}, t2 = D2{C->lp2, C->lp4};
    const int16_t* pcm = seg.samples.data() - 2 * seg.first;
    // The mixed signal of the stretch, and the column's peaks, are worked out ahead of the
    // filter loop: that leaves the loop only the work that must follow the filters.
    alignas(16) float xs[BLOCK];
    alignas(16) double xds[BLOCK];
    for (std::size_t f = seg.first; f < seg.end();) {
      std::size_t last = std::min((L.block + 1) * BLOCK, seg.end());
      F4 pk, en;
      std::memcpy(&pk, L.sums.peak.data(), sizeof pk);
      std::memcpy(&en, L.sums.energy.data(), sizeof en);
      F4 lowMid = {0, 0, 0, 0};
      float high = 0;
      if constexpr (COLUMNS) {
        last = std::min(last, C->colEnd);
        C->open = C->open || f < last;
        lowMid = F4{C->low, C->mid, 0, 0}, high = C->high;
      }
      const std::size_t n = last > f ? last - f : 0;
      const int16_t* in = pcm + 2 * f;
      int maxL = 0, maxR = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const int l = in[2 * i], r = in[2 * i + 1];
        xs[i] = float(l + r) * SCALE;
        if constexpr (COLUMNS) {
          xds[i] = double(l + r) / 65536.0;
          maxL = std::max(maxL, std::abs(l));
          maxR = std::max(maxR, std::abs(r));
        }
      }
      for (std::size_t i = 0; i < n; ++i) {
        const float x = xs[i];
        s1 += (x - s1) * b;
        s2 += (s1 - s2) * b;
        // Full band, bass, mids (4000 less 600 Hz) and highs (all less 4000 Hz).
        const F4 sig = F4{x, s2[0], s2[2], x} - F4{0, 0, s2[1], s2[2]};
        const F4 mag = F4(I4(sig) & 0x7FFFFFFF);  // |sig|
        pk = pk < mag ? mag : pk;
        en += sig * sig;
        if constexpr (COLUMNS) {
          const double xd = xds[i];
          t1 += (xd - t1) * a;
          t2 += (t1 - t2) * a;
          // low: lp2², mid: (lp4 - lp2)², high: (x - lp4)².
          const D2 d = t2 - D2{0, t2[0]};
          lowMid += lanes::narrow(d * d);
          high += float((xd - t2[1]) * (xd - t2[1]));
        }
      }
      f += n;
      std::memcpy(L.sums.peak.data(), &pk, sizeof pk);
      std::memcpy(L.sums.energy.data(), &en, sizeof en);
      if (f == (L.block + 1) * BLOCK) closeBlock();
      if constexpr (COLUMNS) {
        // The largest of the scaled magnitudes is the scaled largest magnitude.
        C->pl = std::max(C->pl, float(maxL) / 32768.0f);
        C->pr = std::max(C->pr, float(maxR) / 32768.0f);
        C->low = lowMid[0], C->mid = lowMid[1], C->high = high;
        if (f == C->colEnd) C->close();
      }
    }
    L.a1 = s1[0], L.m1 = s1[1], L.h1 = s1[2], L.a2 = s2[0], L.m2 = s2[1], L.h2 = s2[2];
    if constexpr (COLUMNS) C->lp1 = t1[0], C->lp3 = t1[1], C->lp2 = t2[0], C->lp4 = t2[1];
  }

  void closeBlock() {
    auto& L = lane;
    while (L.base + L.done.size() < L.block) L.done.emplace_back();
    L.done.push_back(L.sums);
    L.sums = Block{};
    ++L.block;
  }

  // Features of the columns whose blocks are all in: the blocks over the column's window.
  void features(std::size_t upTo, std::ptrdiff_t nBlocks) {
    auto& L = lane;
    for (std::size_t c = L.features.size(); c < upTo; ++c) {
      const std::ptrdiff_t centre = centreOf(c), start = centre - N / 2;
      const std::ptrdiff_t bs = start < 0 ? 0 : start / BLOCK;
      const std::ptrdiff_t be = std::max(std::min((centre + N / 2) / BLOCK, nBlocks), bs + 1);
      Features f{};
      for (int s = 0; s < 4; ++s) {
        float pmax = 0;
        double esum = 0;
        for (std::ptrdiff_t b = bs; b < std::min(be, nBlocks); ++b) {
          const Block& blk = blockAt(std::size_t(b));
          pmax = std::max(pmax, blk.peak[s]);
          esum += blk.energy[s];
        }
        const double pk = 20 * std::log10(std::max(1e-6, double(pmax)));
        f[2 * s] = pk;
        f[2 * s + 1] = pk - 10 * std::log10(std::max(1e-12, esum / N));
      }
      L.features.push_back(f);
      // Later columns start at this one's first block or after it.
      while (!L.done.empty() && std::ptrdiff_t(L.base) < bs) {
        L.done.pop_front();
        ++L.base;
      }
    }
  }

  const Block& blockAt(std::size_t b) {
    static const Block zero{};
    auto& L = lane;
    if (b < L.base || b >= L.base + L.done.size()) return zero;
    return L.done[b - L.base];
  }

  // While the track is still arriving, column c is ready once all blocks up to the one that
  // holds its window's end are complete.
  void blocksArrived(std::size_t end) {
    const std::size_t complete = end / BLOCK;
    std::size_t upTo = lane.features.size();
    while (std::size_t((centreOf(upTo) + N / 2) / BLOCK) <= complete) ++upTo;
    features(upTo, std::ptrdiff_t(complete));
  }

  // The frames of a column times the window, apart so that the loop is a plain vector one.
  static void window(float* __restrict out, const float* __restrict x,
                     const float* __restrict w, std::ptrdiff_t n) {
    for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = x[i] * w[i];
  }

  // Raw levels of columns [from, to) into `out`, from the segments over their windows;
  // `total` is the track's frame count, or past every window while it is still arriving.
  void spectraOf(std::size_t from, std::size_t to, std::ptrdiff_t total,
                 const std::vector<SegmentPtr>& segs, std::vector<Levels>& out) {
    // Each worker keeps its buffers from task to task.
    thread_local FftwBuffer<float> in(N);
    thread_local FftwBuffer<fftwf_complex> spec(BINS + 1);
    thread_local std::vector<float> x;
    if (!in.get() || !spec.get()) {
      ok = false;
      return;
    }
    // The mixed signal over all the windows, zeros where no stored frame is.
    const std::ptrdiff_t lo = centreOf(from) - N / 2, hi = centreOf(to - 1) + N / 2;
    x.assign(std::size_t(hi - lo), 0.0f);
    for (const auto& seg : segs) {
      const std::ptrdiff_t a = std::max(lo, std::ptrdiff_t(seg->first));
      const std::ptrdiff_t b = std::min(hi, std::ptrdiff_t(seg->end()));
      for (std::ptrdiff_t f = a; f < b; ++f) {
        const std::size_t s = std::size_t(2 * (f - std::ptrdiff_t(seg->first)));
        x[std::size_t(f - lo)] = float(int(seg->samples[s]) + int(seg->samples[s + 1])) * SCALE;
      }
    }
    const auto stored = std::ptrdiff_t(lead);
    std::array<float, BINS> p;
    for (std::size_t c = from; c < to; ++c) {
      const std::ptrdiff_t start = centreOf(c) - N / 2;
      const std::ptrdiff_t a = std::max(start, stored), b = std::min(start + N, total);
      std::fill(in.get(), in.get() + N, 0.0f);
      window(in.get() + (a - start), x.data() + (a - lo), spectra->w.data() + (a - start),
             b > a ? b - a : 0);
      power(plan, in.get(), spec.get(), p.data());
      out[c - from] = spectra->levels(p);
    }
  }

  // Queues the columns [nextColumn, to) in tasks of their own, each with the segments it reads.
  void queueColumns(std::size_t to, std::ptrdiff_t total) {
    while (nextColumn < to) {
      const std::size_t from = nextColumn, until = std::min(to, from + JOB_COLUMNS);
      const std::ptrdiff_t lo = centreOf(from) - N / 2, hi = centreOf(until - 1) + N / 2;
      std::vector<SegmentPtr> segs;
      for (const auto& seg : recent)
        if (std::ptrdiff_t(seg->end()) > lo && std::ptrdiff_t(seg->first) < hi) segs.push_back(seg);
      auto& out = raw.emplace_back(until - from);
      work.any([this, from, until, total, segs = std::move(segs), &out] {
        spectraOf(from, until, total, segs, out);
      });
      nextColumn = until;
    }
    // Segments wholly before the next window are read by no later column.
    const std::ptrdiff_t next = centreOf(nextColumn) - N / 2;
    while (!recent.empty() && std::ptrdiff_t(recent.front()->end()) <= next) recent.pop_front();
  }
};

ColourPass::ColourPass(FrameWork& work, double rate, double colsPerSec, std::size_t leadFrames)
    : s_(std::make_unique<State>(work, rate, colsPerSec, leadFrames)) {
  s_->plan = sharedRealFftPlan(N);
  auto spectra = std::make_shared<Spectra>(rate);
  if (!s_->plan || !spectra->reference(s_->plan)) s_->ok = false;
  s_->spectra = std::move(spectra);
}

// Tasks still queued or running point into the state.
ColourPass::~ColourPass() { s_->work.stop(); }

void ColourPass::add(const SegmentPtr& segment) {
  State& s = *s_;
  s.work.ordered([&s, segment] {
    if (s.columns)
      s.levels<true>(*segment);
    else
      s.levels<false>(*segment);
    if (s.ok) s.blocksArrived(segment->end());
  });
  if (!s.ok) return;
  s.recent.push_back(segment);
  std::size_t ready = s.nextColumn;
  while (std::size_t(s.centreOf(ready) + N / 2) <= segment->end()) ++ready;
  s.queueColumns(ready, PTRDIFF_MAX / 2);
}

void ColourPass::measureColumns(WaveformColumns* columns) { s_->columns = columns; }

void ColourPass::end(std::size_t frames) {
  State& s = *s_;
  s.count = std::size_t(std::ceil(double(frames) * s.colsPerSec / s.rate));
  if (s.columns) s.work.ordered([&s] { s.columns->close(); });
  if (!s.ok || s.count == 0) return;
  const auto nBlocks = std::ptrdiff_t((frames + BLOCK - 1) / BLOCK);
  s.work.ordered([&s, frames, nBlocks] {
    // The last block may be partial; one that holds no frame at all stays zero.
    if (frames > s.lane.block * BLOCK) s.closeBlock();
    s.features(s.count, nBlocks);
  });
  s.queueColumns(s.count, std::ptrdiff_t(frames));
}

std::vector<Colour> ColourPass::colours() const {
  const State& s = *s_;
  if (!s.ok || s.count == 0) return {};
  std::vector<Colour> colours(s.count);
  std::size_t c = 0;
  for (const auto& part : s.raw) {
    for (const Levels& raw : part) {
      const auto display = seratoCurve(raw, s.lane.features[c]);
      if (display[0] > 42 || display[1] > 42 || display[2] > 42)
        for (int ch = 0; ch < 3; ++ch) colours[c][ch] = uint8_t(std::lround(display[ch]));
      ++c;
    }
  }
  return colours;
}

std::vector<Colour> seratoWaveColors(std::span<const int16_t> pcm, double rate, double colsPerSec,
                                     std::size_t leadFrames) {
  const AnalysisSettings settings = analysisSettings();
  std::vector<Colour> colours;
  {
    FrameWork work(settings.threads);
    ColourPass pass(work, rate, colsPerSec, leadFrames);
    Segmenter segmenter(leadFrames, settings.segmentFrames);
    auto sealed = [&](SegmentPtr seg) {
      pass.add(seg);
      work.throttle(FrameWork::THROTTLE);
    };
    segmenter.add(pcm, sealed);
    pass.end(segmenter.finish(sealed));
    work.wait();
    colours = pass.colours();
  }
  return colours;
}

}  // namespace marovek
