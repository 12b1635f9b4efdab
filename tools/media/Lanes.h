#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace marovek::lanes {

// Four floats, two doubles or four ints side by side in one 16-byte register: GCC and Clang
// build them for SSE2, NEON or plain registers alike, each lane doing the scalar arithmetic.
using F4 = float __attribute__((vector_size(16)));
using D2 = double __attribute__((vector_size(16)));
using I4 = int32_t __attribute__((vector_size(16)));

// The two doubles rounded to the nearest floats in lanes 0 and 1, lanes 2 and 3 zero. The one
// step the vector extensions do not spell: the SSE2 instruction where there is one, the plain
// conversions elsewhere (the same rounding; tests hold the two against each other).
inline F4 narrowPlain(D2 d) { return F4{static_cast<float>(d[0]), static_cast<float>(d[1]), 0, 0}; }
#if defined(__SSE2__)
inline F4 narrowVector(D2 d) { return F4(_mm_cvtpd_ps(__m128d(d))); }
#else
inline F4 narrowVector(D2 d) { return narrowPlain(d); }
#endif
inline F4 narrow(D2 d) { return narrowVector(d); }

}  // namespace marovek::lanes
