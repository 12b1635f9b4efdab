#include "tools/core/sensing/TCDecoder.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>

namespace marovek {

namespace {

constexpr double PI = std::numbers::pi;

bool finite(float x) {
  uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  return (b & 0x7f800000u) != 0x7f800000u;
}

// Calls f(k, mark) for every non-zero mark of mk[0...m), in order, a word at a time (most
// marks are zero). mk must stay readable up to the next whole word past m.
template <class F>
void eachMark(const uint8_t* mk, size_t m, F&& f) {
  static_assert(std::endian::native == std::endian::little);
  for (size_t k0 = 0; k0 < m; k0 += 8) {
    uint64_t w;
    std::memcpy(&w, mk + k0, sizeof w);
    if (m - k0 < 8) w &= (uint64_t{1} << (8 * (m - k0))) - 1;
    while (w != 0) {
      const int bit = std::countr_zero(w) & ~7;
      f(k0 + static_cast<size_t>(bit / 8), static_cast<uint8_t>(w >> bit));
      w &= ~(uint64_t{0xff} << bit);
    }
  }
}

// Energy sums of windows of 4·S − 1 samples that start S apart. Samples are visited once,
// in order, and added to the (up to) four windows that hold them, window k in lane k mod 4:
// every window is still added in sample order from zero, so its sum is the same to the bit.
struct Energies {
  using D2 = double __attribute__((vector_size(16)));  // two lanes side by side
  D2 el[2] = {}, er[2] = {}, x[2] = {};

  using I2 = int64_t __attribute__((vector_size(16)));

  // Lanes that are off get +0 (masked out, so also for infinite or NaN terms). A sum that
  // starts from +0 is never -0, so adding +0 leaves it as it is.
  void add(float l, float r, I2 on0, I2 on1) {
    const double y = l, v = r, yy = y * y, vv = v * v, yv = y * v;
    auto pick = [](double t, I2 on) { return reinterpret_cast<D2>(reinterpret_cast<I2>(D2{t, t}) & on); };
    el[0] += pick(yy, on0), el[1] += pick(yy, on1);
    er[0] += pick(vv, on0), er[1] += pick(vv, on1);
    x[0] += pick(yv, on0), x[1] += pick(yv, on1);
  }
  void addAll(float l, float r) {
    const double y = l, v = r, yy = y * y, vv = v * v, yv = y * v;
    el[0] += D2{yy, yy}, el[1] += D2{yy, yy};
    er[0] += D2{vv, vv}, er[1] += D2{vv, vv};
    x[0] += D2{yv, yv}, x[1] += D2{yv, yv};
  }
  // Block b of S samples: all four lanes hold its first S - 1 samples; then window b - 3
  // (lane F) is complete and its lane starts over for window b + 1, which begins with the
  // next block, so the block's last sample goes to the other three.
  template <int F>
  void block(const float* l, const float* r, int64_t S, bool last, double* el0, double* er0,
             double* x0) {
    for (int64_t o = 0; o + 1 < S; ++o) addAll(l[o], r[o]);
    if (el0 != nullptr) *el0 = el[F / 2][F % 2], *er0 = er[F / 2][F % 2], *x0 = x[F / 2][F % 2];
    el[F / 2][F % 2] = er[F / 2][F % 2] = x[F / 2][F % 2] = 0;
    if (!last) add(l[S - 1], r[S - 1], I2{-(F != 0), -(F != 1)}, I2{-(F != 2), -(F != 3)});
  }
};

// Rotation (J0) and energy (J1) of the direction test for N windows `stride` apart, over len
// samples after l[-1], each window in sample order.
template <int N>
void turns(const float* l, const float* r, int64_t stride, int64_t len, double* j0, double* j1) {
  double a[N] = {}, b[N] = {};
  for (int64_t j = 0; j < len; ++j)
    for (int k = 0; k < N; ++k) {
      const int64_t i = k * stride + j;
      const double y = l[i], x = r[i], yp = l[i - 1], xp = r[i - 1];
      a[k] += y * xp - x * yp;
      b[k] += y * y + x * x;
    }
  for (int k = 0; k < N; ++k) j0[k] = a[k], j1[k] = b[k];
}

// Whether the step from angle atan2(py, px) to atan2(y, x) gets 2π taken off (+1), added
// (-1) or neither, exactly as comparing the two angles' difference with ±π would decide.
// Only called when the points lie in different halves (the signs of y differ): in one half
// both angles are within [0, π] or [-π, -0] and their difference never passes ±π.
int wrap(float py, float px, float y, float x) {
  // Products of floats are exact in double: the signs below are exact too.
  const double c = double(px) * y - double(py) * x;  // |p||q| sin(q - p)
  const double dot = double(px) * x + double(py) * y;
  // Away from opposite directions (more than 1e-6 rad off) the angles, each within an ulp,
  // cannot bring their difference to the other side of ±π: the sine's sign decides. From
  // the upper half the difference lies in [-2π, 0] and passes -π when the sine is positive.
  if (c != 0 && (dot > 0 || std::fabs(c) > 1e-6 * -dot))
    return std::signbit(py) ? (c < 0 ? 1 : 0) : (c > 0 ? -1 : 0);
  const double d = std::atan2(double(y), double(x)) - std::atan2(double(py), double(px));
  return d > PI ? 1 : (d < -PI ? -1 : 0);
}

}  // namespace

TCDecoder::TCDecoder(double rate) : sr(rate) {
  if (!supports(rate)) throw std::invalid_argument("unsupported sample rate");
  const auto ms = static_cast<int64_t>(rate / 1000);
  W = 4 * ms;
  STEP = ms;
  next = 2 * ms;
}

// The crossing rule for the one sample buf[at].
void TCDecoder::cross(const std::vector<float>& buf, size_t at, std::vector<double>& cs,
                      Arm& arm) const {
  const auto idx = base + static_cast<int64_t>(at);
  const float x = buf[at];
  const float prev = at == 0 ? 0.0f : buf[at - 1];
  // Non-finite samples never count as crossings (their fraction would be meaningless).
  if (!std::isfinite(x) || !std::isfinite(prev)) return;
  if (x > H) {
    if (arm.pos && prev <= H) {
      const float frac = (H - prev) / (x - prev);
      cs.push_back(static_cast<double>(idx - 1) + static_cast<double>(frac));
    }
    arm = {false, true};
  } else if (x < -H) {
    if (arm.neg && prev >= -H) {
      const float frac = (-H - prev) / (x - prev);
      cs.push_back(static_cast<double>(idx - 1) + static_cast<double>(frac));
    }
    arm = {true, false};
  }
}

// Crossings of the samples buf[from...]. Among finite samples the arming changes only where
// a sample enters the band above H or below -H (samples further inside a run find it set
// already), so only those entries, marked in one pass, are visited one by one.
void TCDecoder::crossings(const std::vector<float>& buf, size_t from, std::vector<double>& cs,
                          Arm& arm) {
  const size_t end = buf.size();
  if (from >= end) return;
  // The exponent all ones (NaN, ±∞) carries into the top bit.
  uint32_t odd = 0;
  for (size_t i = from > 0 ? from - 1 : 0; i < end; ++i) {
    uint32_t b;
    std::memcpy(&b, buf.data() + i, sizeof b);
    odd |= (b & 0x7f800000u) + 0x00800000u;
  }
  if (odd & 0x80000000u) {
    for (size_t i = from; i < end; ++i) {
      if (!finite(buf[i])) lastBad = base + static_cast<int64_t>(i);
      cross(buf, i, cs, arm);
    }
    return;
  }
  cross(buf, from, cs, arm);
  const size_t m = end - from;
  marks.resize(m + 8);
  const float* p = buf.data() + from;
  uint8_t* mk = marks.data();
  mk[0] = 0;
  for (size_t k = 1; k < m; ++k) {
    const float x = p[k], prev = p[k - 1];
    mk[k] = static_cast<uint8_t>(static_cast<unsigned>((x > H) & (prev <= H)) |
                                 static_cast<unsigned>((x < -H) & (prev >= -H)) << 1);
  }
  eachMark(mk, m, [&](size_t k, uint8_t mark) {
    const float x = p[k], prev = p[k - 1];
    const bool up = mark == 1;
    if (up ? arm.pos : arm.neg) {
      const float frac = ((up ? H : -H) - prev) / (x - prev);
      cs.push_back(static_cast<double>(base + static_cast<int64_t>(from + k) - 1) +
                   static_cast<double>(frac));
    }
    arm = {!up, up};
  });
}

// Frequency of the crossings within [from, to); `s` moves on from the previous window.
std::optional<double> TCDecoder::freq(const std::vector<double>& cs, Span& s, double from,
                                      double to) const {
  while (s.lo < cs.size() && cs[s.lo] < from) ++s.lo;
  s.hi = std::max(s.hi, s.lo);
  while (s.hi < cs.size() && cs[s.hi] < to) ++s.hi;
  const auto count = static_cast<int64_t>(s.hi - s.lo);
  if (count < 3) return std::nullopt;
  const double span = cs[s.hi - 1] - cs[s.lo];
  if (!(span > 0)) return std::nullopt;
  return static_cast<double>(count - 1) / span * sr * 0.5;
}

// Energies and direction sums of `count` windows centred first, first + STEP, ...
void TCDecoder::sums(int64_t first, int64_t count) {
  const auto n = static_cast<size_t>(count);
  for (auto* v : {&sEL, &sER, &sX, &sJ0, &sJ1}) v->resize(n);
  if (count == 0) return;
  const int64_t hw = W / 2, hs = STEP / 2;
  const float* l = L.data() + (first - hw + 1 - base);
  const float* r = R.data() + (first - hw + 1 - base);
  Energies e;
  // Block b completes window b - 3; the last needed block is count + 2.
  auto run = [&]<int F>(int64_t b) {
    const int64_t k = b - 3;
    const bool out = k >= 0;
    e.block<F>(l + b * STEP, r + b * STEP, STEP, b == count + 2, out ? &sEL[k] : nullptr,
               out ? &sER[k] : nullptr, out ? &sX[k] : nullptr);
    return b == count + 2;
  };
  for (int64_t b = 0;; b += 4)
    if (run.operator()<1>(b) || run.operator()<2>(b + 1) || run.operator()<3>(b + 2) ||
        run.operator()<0>(b + 3))
      break;
  if (STEP % 2 == 0) {
    // Where the left channel changes sign: the only steps the phase tracker may wrap.
    const int64_t f0 = flipsFrom = first - hs, m = count * STEP;
    flips.resize(static_cast<size_t>(m) + 8);
    const float* y = L.data() + (f0 - base);
    uint8_t* fl = flips.data();
    for (int64_t j = 0; j < m; ++j) {
      uint32_t a, b;
      std::memcpy(&a, y + j, sizeof a);
      std::memcpy(&b, y + j - 1, sizeof b);
      fl[j] = static_cast<uint8_t>((a ^ b) >> 31);
    }
  }
  const int64_t len = 2 * hs - 1;  // from first - hs + 1
  l = L.data() + (first - hs + 1 - base);
  r = R.data() + (first - hs + 1 - base);
  int64_t i = 0;
  for (; i + 4 <= count; i += 4) turns<4>(l + i * STEP, r + i * STEP, STEP, len, &sJ0[i], &sJ1[i]);
  for (; i < count; ++i) turns<1>(l + i * STEP, r + i * STEP, STEP, len, &sJ0[i], &sJ1[i]);
}

// The phase tracker angle by angle, as the decoder defines it.
double TCDecoder::phaseExact(const float* y, const float* x, int64_t n) {
  double sum = 0;
  for (int64_t j = 0; j < n; ++j) {
    const double angle = std::atan2(static_cast<double>(y[j]), static_cast<double>(x[j]));
    if (havePh) {
      double d = angle - phPrev;
      if (d > PI)
        d -= 2 * PI;
      else if (d < -PI)
        d += 2 * PI;
      sum += d;
    }
    phPrev = angle;
    havePh = true;
  }
  return sum;
}

// Rotation of the window centred on c, in radians. The wrapped differences telescope: their
// sum is the last angle less the one before the window, less 2π for every step that was
// wrapped; which steps those are follows from signs alone (`wrap`), so one angle per window
// is computed instead of one per sample. The result differs from adding the steps one by
// one only by rounding. `exact` (or a non-finite sample near) takes the angle-by-angle way.
double TCDecoder::phase(int64_t c, bool exact) {
  const int64_t hs = STEP / 2, n = 2 * hs;
  if (n <= 0) return 0;
  const float* y = L.data() + (c - hs - base);
  const float* x = R.data() + (c - hs - base);
  const int64_t before = c - STEP + hs - 1;  // the sample the tracker saw last
  if (exact || !havePh || lastBad >= before) return phaseExact(y, x, n);
  int64_t k = 0;
  if (STEP == n) {  // windows follow one another: the sign changes were marked by `sums`
    eachMark(flips.data() + (c - hs - flipsFrom), static_cast<size_t>(n),
             [&](size_t j, uint8_t) { k += wrap(y[j - 1], x[j - 1], y[j], x[j]); });
  } else {
    float py = L[static_cast<size_t>(before - base)], px = R[static_cast<size_t>(before - base)];
    for (int64_t j = 0; j < n; ++j) {
      if (std::signbit(y[j]) != std::signbit(py)) k += wrap(py, px, y[j], x[j]);
      py = y[j];
      px = x[j];
    }
  }
  const double last = std::atan2(static_cast<double>(y[n - 1]), static_cast<double>(x[n - 1]));
  const double sum = (last - phPrev) - static_cast<double>(k) * (2 * PI);
  phPrev = last;
  return sum;
}

std::vector<TCDecoder::Out> TCDecoder::feed(const float* l, const float* r, int64_t n) {
  std::vector<Out> out;
  if (n <= 0) return out;
  const size_t from = L.size();
  L.insert(L.end(), l, l + n);
  R.insert(R.end(), r, r + n);
  crossings(L, from, cl, armL);
  crossings(R, from, cr, armR);
  const int64_t total = base + static_cast<int64_t>(L.size());
  const int64_t hw = W / 2, hs = STEP / 2;
  const int64_t count = next + hw < total ? (total - 1 - hw - next) / STEP + 1 : 0;
  sums(next, count);
  out.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    const int64_t c = next, a = c - hw, b = c + hw;
    const auto fL = freq(cl, spanL, static_cast<double>(a), static_cast<double>(b));
    const auto fR = freq(cr, spanR, static_cast<double>(a), static_cast<double>(b));
    const double EL = sEL[i], ER = sER[i], X = sX[i];
    double q = 0;
    if (EL * ER > 0) {
      const double ELp = EL <= 1e-12 ? 1e-12 : EL, ERp = ER <= 1e-12 ? 1e-12 : ER;
      q = (1 - std::fabs(X / std::sqrt(EL * ER))) *
          std::min({1.0, std::sqrt(EL / ERp), std::sqrt(ER / ELp)});
    }
    const double level = std::sqrt((EL + ER) / static_cast<double>(W));
    double f = 0;
    if (level > 0.004 && (fL || fR)) {
      f = (fL && fR ? std::min(*fL, *fR) : (fL ? *fL : *fR)) / 1000;
      const double J0 = sJ0[i], J1 = sJ1[i];
      if (J1 > 0 && std::fabs(J0) / J1 > DIRMIN) dir = J0 >= 0 ? 1 : -1;
    }
    const double phPrev0 = phPrev;
    const bool havePh0 = havePh;
    double ph = phase(c, false) / (2 * PI);
    const bool weigh = level > 0.004 && q > 0.6 && !(f < 0.05);
    if (weigh) {
      // The agreement test is the one decision the rounding could touch: when it is too
      // close to call, the window is tracked again angle by angle.
      const double gap = std::fabs(std::fabs(ph) - f), bound = 0.15 * f + 0.02;
      const double near = 0x1p-40 * static_cast<double>((2 * hs + 8) * (2 * hs + 8)) *
                          (1 + std::fabs(ph) + f + bound);
      if (std::fabs(gap - bound) <= near) {
        phPrev = phPrev0;
        havePh = havePh0;
        ph = phase(c, true) / (2 * PI);
      }
    }
    double v = dir * f;
    if (level > 0.004 && q > 0.6 && (f < 0.05 || std::fabs(std::fabs(ph) - f) < 0.15 * f + 0.02))
      v = ph;
    if (!(level > 0.004)) v = 0;
    out.push_back({c, v, level, q});
    next += STEP;
  }
  const int64_t keep = next - hw - STEP - 2;
  const int64_t drop = keep - base;
  if (drop > 4096) {
    L.erase(L.begin(), L.begin() + drop);
    R.erase(R.begin(), R.begin() + drop);
    base = keep;
    const auto b = static_cast<double>(base);
    for (auto [cs, s] : {std::pair{&cl, &spanL}, std::pair{&cr, &spanR}}) {
      const auto gone = static_cast<size_t>(std::lower_bound(cs->begin(), cs->end(), b) - cs->begin());
      cs->erase(cs->begin(), cs->begin() + static_cast<std::ptrdiff_t>(gone));
      s->lo -= std::min(s->lo, gone);
      s->hi -= std::min(s->hi, gone);
    }
  }
  return out;
}

}  // namespace marovek
