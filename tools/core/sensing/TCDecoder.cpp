#include "tools/core/sensing/TCDecoder.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace marovek {

TCDecoder::TCDecoder(double rate) : sr(rate) {
  if (!supports(rate)) throw std::invalid_argument("unsupported sample rate");
  const auto ms = static_cast<int64_t>(rate / 1000);
  W = 4 * ms;
  STEP = ms;
  next = 2 * ms;
}

void TCDecoder::cross(std::vector<float>& buf, std::vector<double>& cs, Arm& arm, float x) {
  const auto idx = base + static_cast<int64_t>(buf.size());
  const float prev = buf.empty() ? 0.0f : buf.back();
  // Non-finite samples never count as crossings (their fraction would be meaningless).
  if (std::isfinite(x) && std::isfinite(prev)) {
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
  buf.push_back(x);
}

std::optional<double> TCDecoder::freq(const std::vector<double>& cs, double from, double to) const {
  auto lo = std::lower_bound(cs.begin(), cs.end(), from);
  auto hi = std::lower_bound(lo, cs.end(), to);
  const auto count = hi - lo;
  if (count < 3) return std::nullopt;
  const double span = *(hi - 1) - *lo;
  if (!(span > 0)) return std::nullopt;
  return static_cast<double>(count - 1) / span * sr * 0.5;
}

std::vector<TCDecoder::Out> TCDecoder::feed(const float* l, const float* r, int64_t n) {
  std::vector<Out> out;
  if (n <= 0) return out;
  L.reserve(L.size() + static_cast<size_t>(n));
  R.reserve(R.size() + static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    cross(L, cl, armL, l[i]);
    cross(R, cr, armR, r[i]);
  }
  const int64_t total = base + static_cast<int64_t>(L.size());
  const int64_t hw = W / 2, hs = STEP / 2;
  auto Ls = [&](int64_t j) { return static_cast<double>(L[static_cast<size_t>(j - base)]); };
  auto Rs = [&](int64_t j) { return static_cast<double>(R[static_cast<size_t>(j - base)]); };
  while (next + hw < total) {
    const int64_t c = next, a = c - hw, b = c + hw;
    const auto fL = freq(cl, static_cast<double>(a), static_cast<double>(b));
    const auto fR = freq(cr, static_cast<double>(a), static_cast<double>(b));
    double EL = 0, ER = 0, X = 0;
    for (int64_t j = a + 1; j <= b - 1; ++j) {
      const double x = Ls(j), y = Rs(j);
      EL += x * x;
      ER += y * y;
      X += x * y;
    }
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
      double J0 = 0, J1 = 0;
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
    cl.erase(cl.begin(), std::lower_bound(cl.begin(), cl.end(), b));
    cr.erase(cr.begin(), std::lower_bound(cr.begin(), cr.end(), b));
  }
  return out;
}

}  // namespace marovek
