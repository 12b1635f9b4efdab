/*
 * Checks the 15-byte message deckPosition builds from a deck, position, rate and time. P, R and C
 * reassemble its numeric fields from 7-bit groups, high group first, for comparison with expected
 * integers.
 */
#include "tools/core/sensing/DeckPosition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace marovek {
namespace {

int64_t P(const std::vector<uint8_t>& m) {
  return (int64_t{m[5]} << 21) | (m[6] << 14) | (m[7] << 7) | m[8];
}
int64_t R(const std::vector<uint8_t>& m) { return (m[9] << 14) | (m[10] << 7) | m[11]; }
int64_t C(const std::vector<uint8_t>& m) { return (m[12] << 14) | (m[13] << 7) | m[14]; }

TEST(DeckPosition, WorkedExample) {
  const auto m = deckPosition(1, 12.34567, 1.0, 1700000000123.7);
  EXPECT_EQ(m, (std::vector<uint8_t>{0x7D, 0x4B, 0x51, 0x0E, 0x01, 0x00, 0x07, 0x44, 0x41, 0x40,
                                     0x07, 0x68, 0x15, 0x50, 0x7B}));
  EXPECT_EQ(P(m), 123457);
  // Rate is stored in thousandths around 1048576 (2^20), so 1.0 gives 1048576 + 1000.
  EXPECT_EQ(R(m), 1049576);
  // Time drops its fraction and keeps the low 21 bits: 1700000000123 mod 2097152 = 354427.
  EXPECT_EQ(C(m), 354427);
}

TEST(DeckPosition, FieldsClampAndRound) {
  struct Case {
    double pos, rate, at;
    int64_t p, r, c;
  };
  const double inf = INFINITY, nan = NAN;
  // Position saturates at 28 bits: 30000 * 10000 exceeds 268435455. Time wraps at 2097152, but
  // negatives give 0.
  for (const Case k : {
           Case{-0.5, 0, 0, 0, 1048576, 0},
           Case{30000, 0, 0, 268435455, 1048576, 0},
           Case{0.00005, -2.25, -5, 1, 1046326, 0},  // halves away from zero
           Case{-0.00004, -2, 2097152.9, 0, 1046576, 0},
           Case{1, -0.0005, 2097151, 10000, 1048575, 2097151},
           Case{inf, inf, inf, 268435455, 2097151, 2097151},
           Case{-inf, -inf, -inf, 0, 0, 0},
           Case{nan, nan, nan, 0, 1048576, 0},
           Case{1e300, -1e300, 1e300, 268435455, 0, 2097151},
       }) {
    const auto m = deckPosition(2, k.pos, k.rate, k.at);
    // Fatal, because the decoders index up to m[14] unchecked.
    ASSERT_EQ(m.size(), 15u);
    for (uint8_t b : m) ASSERT_LT(b, 0x80);
    EXPECT_EQ(m[4], 2);
    EXPECT_EQ(P(m), k.p) << k.pos;
    EXPECT_EQ(R(m), k.r) << k.rate;
    EXPECT_EQ(C(m), k.c) << k.at;
  }
}

}  // namespace
}  // namespace marovek
