#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace marovek::bytematch {

// Where the 16 bytes at p equal c: bit k for byte k. Parsers build their byte classes from it
// (CSV delimiters, log anchors) 16 bytes at a time. `matches16` is the vector form where the
// machine has one (SSE2, NEON) and the plain loop elsewhere; both forms are always compiled
// where they can be, so tests hold them against each other.

inline uint32_t matches16Plain(const char* p, char c) {
  uint32_t m = 0;
  for (int k = 0; k < 16; ++k) m |= static_cast<uint32_t>(p[k] == c) << k;
  return m;
}

#if defined(__SSE2__)
inline constexpr bool VECTOR = true;
inline uint32_t matches16Vector(const char* p, char c) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c))));
}
#elif defined(__ARM_NEON)
inline constexpr bool VECTOR = true;
inline uint32_t matches16Vector(const char* p, char c) {
  const uint8x16_t eq =
      vceqq_u8(vld1q_u8(reinterpret_cast<const uint8_t*>(p)), vdupq_n_u8(static_cast<uint8_t>(c)));
  // Each matching byte keeps its own bit of 1…128; a horizontal add per half packs them.
  static const uint8_t weights[16] = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
  const uint8x16_t bits = vandq_u8(eq, vld1q_u8(weights));
  return static_cast<uint32_t>(vaddv_u8(vget_low_u8(bits))) |
         static_cast<uint32_t>(vaddv_u8(vget_high_u8(bits))) << 8;
}
#else
inline constexpr bool VECTOR = false;
inline uint32_t matches16Vector(const char* p, char c) { return matches16Plain(p, c); }
#endif

inline uint32_t matches16(const char* p, char c) { return matches16Vector(p, c); }

}  // namespace marovek::bytematch
