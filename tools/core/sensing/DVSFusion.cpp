/*
 * Estimates how far playhead reports trail the decoded platter motion and predicts the playhead
 * from that. motion() builds a speed history, report() scores each candidate lag against the
 * reported change of position, and now() extends the last report by the travel since. Samples must
 * arrive in time order, as the searches and the integral rely on it.
 */
#include "tools/core/sensing/DVSFusion.h"

#include <algorithm>
#include <cmath>

namespace marovek {

const std::vector<double>& DVSFusion::LAGS() {
  static const std::vector<double> lags = [] {
    std::vector<double> v;
    for (int l = 0; l <= 80; l += 5) v.push_back(l);
    return v;
  }();
  return lags;
}

void DVSFusion::motion(double t, double v) {
  hist.push_back({t, v});
  // Trims in blocks, from 4001 samples to 3001, so the vector is not shifted on each new sample.
  if (hist.size() > 4000) hist.erase(hist.begin(), hist.begin() + 1000);
}

double DVSFusion::travel(double from, double to) const {
  if (!(to > from) || hist.empty()) return 0;
  // Backwards from the end to the last sample strictly before `from`.
  size_t i = hist.size();
  while (i > 0 && !(hist[i - 1].t < from)) --i;
  // The sample before `from` still sets the speed at `from`, so the sum starts there.
  size_t start = i > 0 ? i - 1 : 0;
  double d = 0;
  for (size_t k = start; k < hist.size(); ++k) {
    if (hist[k].t >= to) break;
    const double a = std::max(from, hist[k].t);
    const double b = k + 1 < hist.size() ? std::min(hist[k + 1].t, to) : to;
    // A speed holds until the next sample, the last one until `to`: 20 ms at speed 1 add 0.02.
    if (b > a && std::fabs(hist[k].v) >= DEAD) d += (b - a) * hist[k].v / 1000;
  }
  return d;
}

void DVSFusion::report(double t, double pos) {
  if (rep && t - rep->t > 5 && t - rep->t < 150) {
    for (double L : LAGS()) {
      auto it = lagErr.find(L);
      // Old errors fade by 0.5% per scored report, halving after about 138, so the lag can follow
      // a change.
      const double e = (it == lagErr.end() ? 0 : it->second) * 0.995;
      const double d = travel(rep->t - L, t - L);
      lagErr[L] = e + std::fabs(d + rep->pos - pos);
    }
    double best = lag;
    double bestErr = INFINITY;
    for (double L : LAGS()) {
      const double e = lagErr[L];
      // On a tie the smaller lag wins, as LAGS() ascends.
      if (e < bestErr) {
        bestErr = e;
        best = L;
      }
    }
    lag = best;
  }
  rep = Rep{t, pos};
}

std::optional<DVSFusion::Now> DVSFusion::now(double t) const {
  if (!rep) return std::nullopt;
  const double tl = t - lag;
  double v = 0;
  for (size_t i = hist.size(); i > 0; --i)
    if (hist[i - 1].t <= tl) {
      v = hist[i - 1].v;
      break;
    }
  // Both ends are shifted by the lag; for a `t` before the last report travel() gives 0 and the
  // reported position stands.
  const double pos = rep->pos + travel(rep->t - lag, tl);
  if (std::fabs(v) < DEAD) v = 0;
  return Now{pos, v};
}

bool DVSFusion::moving() const {
  if (hist.empty()) return false;
  if (std::fabs(hist.back().v) >= DEAD) return true;
  const size_t n = hist.size() < 300 ? hist.size() : 300;
  for (size_t i = hist.size() - n; i < hist.size(); ++i)
    if (std::fabs(hist[i].v) >= DEAD) return true;
  return false;
}

}  // namespace marovek
