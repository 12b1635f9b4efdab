#include "platform/ByteMatch.h"

#include <gtest/gtest.h>

#include <random>

namespace marovek {
namespace {

// The vector form against the plain loop: every byte value sought, in buffers where it
// stands nowhere, everywhere and at random places, read at every offset from a 16-byte edge
// (the loads are unaligned).
TEST(ByteMatch, VectorAndPlainAgreeForEveryByteAndOffset) {
  if (!bytematch::VECTOR) GTEST_SKIP() << "no vector form on this machine";
  std::mt19937 rng(5);
  alignas(16) char buf[64];
  for (int c = 0; c < 256; ++c) {
    const char want = static_cast<char>(c);
    for (int fill = 0; fill < 40; ++fill) {
      for (char& b : buf) {
        switch (fill) {
          case 0:
            b = static_cast<char>(c ^ 1);
            break;  // nowhere
          case 1:
            b = want;
            break;  // everywhere
          default:
            b = rng() % 3 ? static_cast<char>(rng()) : want;
        }
      }
      for (int off = 0; off < 16; ++off) {
        const uint32_t plain = bytematch::matches16Plain(buf + off, want);
        ASSERT_EQ(bytematch::matches16Vector(buf + off, want), plain)
            << "byte " << c << " fill " << fill << " offset " << off;
        ASSERT_EQ(plain >> 16, 0u);
        ASSERT_EQ(bytematch::matches16(buf + off, want), plain);
      }
    }
  }
  // The bits are in byte order: byte k gives bit k.
  const char text[17] = ",a,,bbbbbbbbbbb,";
  EXPECT_EQ(bytematch::matches16Vector(text, ','), 0b1000000000001101u);
}

}  // namespace
}  // namespace marovek
