#include "platform/Text.h"

#include <cstdint>
#include <cstring>

namespace marovek {

namespace {

// The sequence that starts with the non-ASCII byte at i: where it ends (one past its last
// byte, or past the maximal invalid subpart) and whether it is well-formed.
struct Seq {
  size_t end;
  bool ok;
};

Seq scan(std::string_view in, size_t i) {
  const size_t n = in.size();
  auto byte = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  const unsigned char b = byte(i);
  int need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  }
  size_t j = i + 1;
  int got = 0;
  while (got < need && j < n && byte(j) >= lo && byte(j) <= hi) {
    ++j;
    ++got;
    lo = 0x80;
    hi = 0xBF;
  }
  return {j, need > 0 && got == need};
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

bool isValidUtf8(std::string_view in) {
  const size_t n = in.size();
  size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time.
    if (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, in.data() + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(in[i]) < 0x80) {
      ++i;
      continue;
    }
    const Seq s = scan(in, i);
    if (!s.ok) return false;
    i = s.end;
  }
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace marovek
