#include "platform/Text.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace marovek {

namespace {

// The sequence that starts with the non-ASCII byte at i: where it ends (one past its last
// byte, or past the maximal invalid subpart) and whether it is well-formed.
struct Seq {
  size_t end;
  bool ok;
};

Seq scan(std::string_view in, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  bool ok = false;
  const size_t len = utf8Seq(p + i, p + in.size(), ok);
  return {i + len, ok};
}

}  // namespace

std::string sanitizeUtf8(std::string_view in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  const size_t n = in.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    const Seq s = scan(in, i);
    if (s.ok)
      out.append(in.substr(i, s.end - i));
    else
      out += kReplacement;
    i = s.end;
  }
  return out;
}

namespace {

bool isValidUtf8Scalar(const unsigned char* p, size_t n) {
  const std::string_view in(reinterpret_cast<const char*>(p), n);
  size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time.
    if (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const Seq s = scan(in, i);
    if (!s.ok) return false;
    i = s.end;
  }
  return true;
}

#if defined(__x86_64__)
// The vector check classifies each byte by its own high nibble and by the nibbles of the byte
// before it: three table look-ups that flag every ill-formed pair, plus the check that the
// second and third bytes after a three- or four-byte lead continue it. A block of ASCII only
// needs the previous block to have ended on a whole character. The last block is padded with
// zeros, and nothing may wait for more bytes after it.
namespace table {
constexpr char TOO_SHORT = 1 << 0, TOO_LONG = 1 << 1, OVERLONG_3 = 1 << 2, TOO_LARGE = 1 << 3,
               SURROGATE = 1 << 4, OVERLONG_2 = 1 << 5, TOO_LARGE_1000 = 1 << 6,
               OVERLONG_4 = 1 << 6, TWO_CONTS = static_cast<char>(1 << 7);
constexpr char CARRY = TOO_SHORT | TOO_LONG | TWO_CONTS;
constexpr char LARGE = CARRY | TOO_LARGE | TOO_LARGE_1000;
constexpr char CONT = TOO_LONG | OVERLONG_2 | TWO_CONTS;
alignas(16) constexpr char BYTE1_HIGH[16] = {
    TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TWO_CONTS,
    TWO_CONTS, TWO_CONTS, TWO_CONTS, TOO_SHORT | OVERLONG_2, TOO_SHORT,
    TOO_SHORT | OVERLONG_3 | SURROGATE, TOO_SHORT | TOO_LARGE | TOO_LARGE_1000 | OVERLONG_4};
alignas(16) constexpr char BYTE1_LOW[16] = {
    CARRY | OVERLONG_3 | OVERLONG_2 | OVERLONG_4, CARRY | OVERLONG_2, CARRY, CARRY,
    CARRY | TOO_LARGE, LARGE, LARGE, LARGE, LARGE, LARGE, LARGE, LARGE, LARGE,
    LARGE | SURROGATE, LARGE, LARGE};
alignas(16) constexpr char BYTE2_HIGH[16] = {
    TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT,
    CONT | OVERLONG_3 | TOO_LARGE_1000 | OVERLONG_4, CONT | OVERLONG_3 | TOO_LARGE,
    CONT | SURROGATE | TOO_LARGE, CONT | SURROGATE | TOO_LARGE, TOO_SHORT, TOO_SHORT, TOO_SHORT,
    TOO_SHORT};
// Subtracted with saturation from the last bytes of a block: what stays above zero is a lead
// byte still waiting for continuation bytes.
constexpr char WAITING[3] = {static_cast<char>(0xF0 - 1), static_cast<char>(0xE0 - 1),
                             static_cast<char>(0xC0 - 1)};
}  // namespace table

__m128i load16(const char* t) { return _mm_load_si128(reinterpret_cast<const __m128i*>(t)); }

__attribute__((target("ssse3"))) bool isValidUtf8Ssse3(const unsigned char* p, size_t n) {
  const __m128i hi1t = load16(table::BYTE1_HIGH), lo1t = load16(table::BYTE1_LOW),
                hi2t = load16(table::BYTE2_HIGH);
  alignas(16) char maxBytes[16];
  std::memset(maxBytes, -1, 13);
  std::memcpy(maxBytes + 13, table::WAITING, 3);
  const __m128i maxValue = load16(maxBytes);
  const __m128i nibble = _mm_set1_epi8(0x0F);
  __m128i prev = _mm_setzero_si128(), incomplete = _mm_setzero_si128(),
          error = _mm_setzero_si128();
  alignas(16) unsigned char tail[16] = {};
  for (size_t i = 0;; i += 16) {
    const bool last = i + 16 > n;
    if (last) std::memcpy(tail, p + i, n - i);
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(last ? tail : p + i));
    if (_mm_movemask_epi8(in) == 0) {
      error = _mm_or_si128(error, incomplete);
    } else {
      const __m128i prev1 = _mm_alignr_epi8(in, prev, 15);
      const __m128i special = _mm_and_si128(
          _mm_and_si128(_mm_shuffle_epi8(hi1t, _mm_and_si128(_mm_srli_epi16(prev1, 4), nibble)),
                        _mm_shuffle_epi8(lo1t, _mm_and_si128(prev1, nibble))),
          _mm_shuffle_epi8(hi2t, _mm_and_si128(_mm_srli_epi16(in, 4), nibble)));
      const __m128i third =
          _mm_subs_epu8(_mm_alignr_epi8(in, prev, 14), _mm_set1_epi8(static_cast<char>(0xE0 - 0x80)));
      const __m128i fourth =
          _mm_subs_epu8(_mm_alignr_epi8(in, prev, 13), _mm_set1_epi8(static_cast<char>(0xF0 - 0x80)));
      const __m128i must23 =
          _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(static_cast<char>(0x80)));
      error = _mm_or_si128(error, _mm_xor_si128(must23, special));
      incomplete = _mm_subs_epu8(in, maxValue);
    }
    prev = in;
    if (last) break;
  }
  error = _mm_or_si128(error, incomplete);
  return _mm_movemask_epi8(_mm_cmpeq_epi8(error, _mm_setzero_si128())) == 0xFFFF;
}

#endif

}  // namespace

bool isValidUtf8Plain(std::string_view in) {
  return isValidUtf8Scalar(reinterpret_cast<const unsigned char*>(in.data()), in.size());
}

std::optional<bool> isValidUtf8Vector(std::string_view in) {
#if defined(__x86_64__)
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  if (ssse3) return isValidUtf8Ssse3(reinterpret_cast<const unsigned char*>(in.data()), in.size());
#endif
  (void)in;
  return std::nullopt;
}

bool isValidUtf8(std::string_view in) {
  if (auto v = isValidUtf8Vector(in)) return *v;
  return isValidUtf8Plain(in);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace marovek
