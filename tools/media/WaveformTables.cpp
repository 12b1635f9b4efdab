#include "tools/media/WaveformTables.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace marovek {
namespace {

using Knots = std::vector<std::pair<double, double>>;

// The measured curves, as (Hz, level) knots joined by straight lines and rounded to whole
// levels. Each channel rises above 45 over one span only; the extra knots just outside a span
// keep the joining lines from crossing 45 early; blue stays flat to 10 kHz and rises steeply
// into its 11 kHz peak.
const Knots RED = {{20, 0},    {35, 54},  {50, 95},  {80, 115}, {110, 135}, {200, 177}, {335, 108},
                   {410, 101}, {500, 48}, {530, 40}, {740, 38}, {1010, 39}, {15980, 39}};
const Knots GREEN = {{20, 0},    {35, 31},    {50, 42},   {80, 43},    {110, 43},
                     {200, 43},  {320, 44},   {335, 48},  {410, 68},   {500, 74},
                     {740, 148}, {1010, 105}, {2000, 74}, {2690, 73},  {2840, 53},
                     {2870, 44}, {4010, 41},  {8000, 42}, {11000, 43}, {15980, 44}};
const Knots BLUE = {{20, 0},     {35, 31},     {50, 41},     {80, 43},    {110, 42},  {200, 43},
                    {335, 42},   {2000, 43},   {2660, 44},   {2690, 49},  {2840, 90}, {4010, 71},
                    {8000, 102}, {10000, 103}, {11000, 199}, {15980, 134}};

std::array<double, SER_POINTS> sample(const Knots& knots) {
  std::array<double, SER_POINTS> out{};
  std::size_t k = 0;
  for (int i = 0; i < SER_POINTS; ++i) {
    const double f = serF(i);
    while (k + 2 < knots.size() && knots[k + 1].first <= f) ++k;
    const auto [f0, v0] = knots[k];
    const auto [f1, v1] = knots[k + 1];
    const double t = std::clamp((f - f0) / (f1 - f0), 0.0, 1.0);
    out[i] = std::round(v0 + (v1 - v0) * t);
  }
  return out;
}

}  // namespace

const std::array<std::array<double, SER_POINTS>, 3>& serResponse() {
  static const std::array<std::array<double, SER_POINTS>, 3> tables = {sample(RED), sample(GREEN),
                                                                       sample(BLUE)};
  return tables;
}

}  // namespace marovek
