#include "tools/core/sensing/DeckPosition.h"

#include <algorithm>
#include <cmath>

namespace marovek {

namespace {

// Rounds halves away from zero and clamps into [lo, hi]; NaN gives `nan`.
int64_t field(double x, double lo, double hi, double nan) {
  if (std::isnan(x)) x = nan;
  return static_cast<int64_t>(std::clamp(std::round(x), lo, hi));
}

}  // namespace

std::vector<uint8_t> deckPosition(int deck, double pos, double rate, double at) {
  const int64_t P = field(pos * 10000, 0, 268435455, 0);
  const int64_t R = field(rate * 1000, -1048576, 1048575, 0) + 1048576;
  // Only the low 21 bits of the clock travel; a negative or NaN time counts as 0, +inf as
  // the largest whole double (all low bits set).
  const double c = std::isnan(at) ? 0 : std::clamp(std::floor(at), 0.0, 9007199254740991.0);
  const auto C = static_cast<int64_t>(c);
  auto b = [](int64_t v, int shift) { return static_cast<uint8_t>((v >> shift) & 0x7F); };
  return {0x7D,     0x4B,     0x51,     0x0E,    static_cast<uint8_t>(deck & 0x7F),
          b(P, 21), b(P, 14), b(P, 7),  b(P, 0), b(R, 14),
          b(R, 7),  b(R, 0),  b(C, 14), b(C, 7), b(C, 0)};
}

}  // namespace marovek
