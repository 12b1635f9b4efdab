/*
 * Turns a two-channel carrier into one reading of speed, level and quality per STEP samples, 1 kHz
 * being speed 1. feed first stores the samples and their threshold crossings, then evaluates each
 * window whose closing sample has arrived. Crossing spacing gives the unsigned frequency, the turn
 * between neighbouring samples its sign, and summed angle steps a signed speed that replaces it
 * when the two agree. Direction, last angle and recent samples carry over between calls, so feeds
 * have to follow stream order.
 */
#pragma once
// The timecode decoder written out step by step as it is defined: every sample's angle from
// atan2, every window summed from its samples, crossings found by search. Slow and plain;
// the fast decoder is checked against it (TCDecoder_test, fuzz/sensing TCDecoderFuzz).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <vector>

#include "tools/core/sensing/TCDecoder.h"

namespace marovek::reference {

class TCDecoder {
 public:
  using Out = marovek::TCDecoder::Out;
  static constexpr float H = marovek::TCDecoder::H;
  static constexpr double DIRMIN = marovek::TCDecoder::DIRMIN;

  explicit TCDecoder(double rate) : sr(rate) {
    // The fraction is cut: 44100 gives 44, so W is 176. The rate has to reach 1000, as feed
    // advances by STEP.
    const auto ms = static_cast<int64_t>(rate / 1000);
    W = 4 * ms;
    STEP = ms;
    next = 2 * ms;
  }

  std::vector<Out> feed(const float* l, const float* r, int64_t n) {
    std::vector<Out> out;
    for (int64_t i = 0; i < n; ++i) {
      cross(L, cl, armL, l[i]);
      cross(R, cr, armR, r[i]);
    }
    const int64_t total = base + static_cast<int64_t>(L.size());
    const int64_t hw = W / 2, hs = STEP / 2;
    auto Ls = [&](int64_t j) { return static_cast<double>(L[static_cast<size_t>(j - base)]); };
    auto Rs = [&](int64_t j) { return static_cast<double>(R[static_cast<size_t>(j - base)]); };
    // Strictly less, because a crossing between b - 1 and b is known only once sample b is in. At
    // 48 kHz the first window, centred on 96, needs 193 samples.
    while (next + hw < total) {
      const int64_t c = next, a = c - hw, b = c + hw;
      const auto fL = freq(cl, static_cast<double>(a), static_cast<double>(b));
      const auto fR = freq(cr, static_cast<double>(a), static_cast<double>(b));
      double EL = 0, ER = 0, X = 0;
      for (int64_t j = a + 1; j <= b - 1; ++j) {
        EL += Ls(j) * Ls(j);
        ER += Rs(j) * Rs(j);
        X += Ls(j) * Rs(j);
      }
      double q = 0;
      // Sine against cosine is uncorrelated and scores about 1; identical channels score 0. The
      // second factor is the weaker amplitude over the stronger.
      if (EL * ER > 0) {
        const double ELp = EL <= 1e-12 ? 1e-12 : EL, ERp = ER <= 1e-12 ? 1e-12 : ER;
        q = (1 - std::fabs(X / std::sqrt(EL * ER))) *
            std::min({1.0, std::sqrt(EL / ERp), std::sqrt(ER / ELp)});
      }
      const double level = std::sqrt((EL + ER) / static_cast<double>(W));
      double f = 0;
      if (level > 0.004 && (fL || fR)) {
        f = (fL && fR ? std::min(*fL, *fR) : (fL ? *fL : *fR)) / 1000;
        double J0 = 0, J1 = 0;
        // With left as sine and right as cosine, J0 sums the sines of the steps, weighted by
        // power. Too small a turn leaves dir as it was.
        for (int64_t j = c - hs + 1; j <= c + hs - 1; ++j) {
          J0 += Ls(j) * Rs(j - 1) - Rs(j) * Ls(j - 1);
          J1 += Ls(j) * Ls(j) + Rs(j) * Rs(j);
        }
        if (J1 > 0 && std::fabs(J0) / J1 > DIRMIN) dir = J0 >= 0 ? 1 : -1;
      }
      double sum = 0;
      for (int64_t j = c - hs; j <= c + hs - 1; ++j) {
        const double angle = std::atan2(Ls(j), Rs(j));
        if (havePh) {
          double d = angle - phPrev;
          if (d > std::numbers::pi)
            d -= 2 * std::numbers::pi;
          else if (d < -std::numbers::pi)
            d += 2 * std::numbers::pi;
          sum += d;
        }
        phPrev = angle;
        havePh = true;
      }
      const double ph = sum / (2 * std::numbers::pi);
      double v = dir * f;
      // Three crossings inside W put f at 0.25 or more, so below 0.05 there was no frequency and
      // phase alone decides. At f = 1 the phase may differ by 0.17.
      if (level > 0.004 && q > 0.6 &&
          (f < 0.05 || std::fabs(std::fabs(ph) - f) < 0.15 * f + 0.02))
        v = ph;
      if (!(level > 0.004)) v = 0;
      out.push_back({c, v, level, q});
      next += STEP;
    }
    // The next window starts at next - hw, so this leaves STEP + 2 samples to spare. base has to
    // move with both buffers, since crossings are stored as stream positions.
    const int64_t keep = next - hw - STEP - 2;
    const int64_t drop = keep - base;
    if (drop > 4096) {
      L.erase(L.begin(), L.begin() + drop);
      R.erase(R.begin(), R.begin() + drop);
      base = keep;
      const auto bd = static_cast<double>(base);
      cl.erase(cl.begin(), std::lower_bound(cl.begin(), cl.end(), bd));
      cr.erase(cr.begin(), std::lower_bound(cr.begin(), cr.end(), bd));
    }
    return out;
  }

  double sr;
  int64_t W, STEP;

 private:
  struct Arm {
    bool pos = true, neg = true;
  };
  // Hysteresis: after rising through H a channel must fall below -H before another rise counts, so
  // ripple around one threshold adds nothing.
  void cross(std::vector<float>& buf, std::vector<double>& cs, Arm& arm, float x) {
    const auto idx = base + static_cast<int64_t>(buf.size());
    const float prev = buf.empty() ? 0.0f : buf.back();
    if (std::isfinite(x) && std::isfinite(prev)) {
      if (x > H) {
        if (arm.pos && prev <= H)
          cs.push_back(static_cast<double>(idx - 1) + static_cast<double>((H - prev) / (x - prev)));
        arm = {false, true};
      } else if (x < -H) {
        if (arm.neg && prev >= -H)
          cs.push_back(static_cast<double>(idx - 1) + static_cast<double>((-H - prev) / (x - prev)));
        arm = {true, false};
      }
    }
    buf.push_back(x);
  }
  std::optional<double> freq(const std::vector<double>& cs, double from, double to) const {
    auto lo = std::lower_bound(cs.begin(), cs.end(), from);
    auto hi = std::lower_bound(lo, cs.end(), to);
    const auto count = hi - lo;
    if (count < 3) return std::nullopt;
    const double span = *(hi - 1) - *lo;
    if (!(span > 0)) return std::nullopt;
    // Crossings come twice a cycle, hence the half: 8 crossings 24 samples apart at 48 kHz give 7
    // / 168 * 48000 * 0.5 = 1000 Hz.
    return static_cast<double>(count - 1) / span * sr * 0.5;
  }

  std::vector<float> L, R;
  int64_t base = 0;
  std::vector<double> cl, cr;
  Arm armL, armR;
  int64_t next;
  double dir = 1;
  double phPrev = 0;
  bool havePh = false;
};

// Whether two outputs agree: the same window, level and quality to the bit, and the speed
// to within rounding (the fast decoder adds a window's phase steps in another order).
inline bool same(const TCDecoder::Out& a, const TCDecoder::Out& b) {
  auto eq = [](double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); };
  const bool v = eq(a.v, b.v) || std::fabs(a.v - b.v) <= 1e-9 * std::max(1.0, std::fabs(a.v));
  return a.sample == b.sample && eq(a.level, b.level) && eq(a.q, b.q) && v;
}

}  // namespace marovek::reference
