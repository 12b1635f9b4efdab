/*
 * Converts bytes to Base64 and back through tables built at compile time. Encoding sizes the
 * string first and fills it through the pointer overload, three bytes to four characters, with the
 * tail padded. Decoding takes four characters at a time and gives up at the first group that
 * breaks the canonical form.
 */
#include "shared/Base64.h"

#include <array>
#include <cstring>

namespace marovek {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> makeValues() {
  std::array<int8_t, 256> v{};
  // -1 marks a byte outside the alphabet, '=' included, so decode() rejects padding wherever it
  // does not look for it.
  for (auto& x : v) x = -1;
  for (int i = 0; i < 64; ++i) v[static_cast<uint8_t>(ALPHABET[i])] = static_cast<int8_t>(i);
  return v;
}

constexpr std::array<int8_t, 256> VALUES = makeValues();

// The two characters of every 12-bit value.
constexpr std::array<std::array<char, 2>, 4096> makePairs() {
  std::array<std::array<char, 2>, 4096> t{};
  for (int i = 0; i < 4096; ++i) t[i] = {ALPHABET[i >> 6], ALPHABET[i & 63]};
  return t;
}

constexpr std::array<std::array<char, 2>, 4096> PAIRS = makePairs();

// The cast keeps bytes above 0x7F from becoming a negative index where char is signed.
int value(char c) { return VALUES[static_cast<uint8_t>(c)]; }

}  // namespace

std::string Base64::encode(std::string_view in) {
  std::string out(encodedSize(in.size()), '\0');
  encode(in, out.data());
  return out;
}

void Base64::encode(std::string_view in, char* out) {
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
  // The bytes in full groups of three: of 8 bytes 6, which leaves 2 for the padded tail.
  const size_t whole = in.size() / 3 * 3;
  // Two characters per lookup: a 12-bit half of each 3-byte group at a time.
  for (size_t i = 0; i < whole; i += 3, out += 4) {
    const uint32_t n = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8 | p[i + 2];
    std::memcpy(out, PAIRS[n >> 12].data(), 2);
    std::memcpy(out + 2, PAIRS[n & 0xFFF].data(), 2);
  }
  const size_t left = in.size() - whole;
  if (left == 0) return;
  // A lone last byte 0x4D makes n 0x4D0000, whose top indexes are 19 and 16: "TQ==".
  const uint32_t n = uint32_t{p[whole]} << 16 | (left == 2 ? uint32_t{p[whole + 1]} << 8 : 0);
  out[0] = ALPHABET[n >> 18];
  out[1] = ALPHABET[(n >> 12) & 63];
  out[2] = left == 2 ? ALPHABET[(n >> 6) & 63] : '=';
  out[3] = '=';
}

std::optional<std::string> Base64::decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    bool last = i + 4 == in.size();
    int a = value(in[i]), b = value(in[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    int pad = 0;
    // Padding counts in the last group only; '=' in third place without one in fourth goes to
    // value() and fails.
    if (last && in[i + 3] == '=') pad = in[i + 2] == '=' ? 2 : 1;
    int c = pad == 2 ? 0 : value(in[i + 2]);
    int d = pad >= 1 ? 0 : value(in[i + 3]);
    if (c < 0 || d < 0) return std::nullopt;
    uint32_t n = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 |
                 static_cast<uint32_t>(c) << 6 | static_cast<uint32_t>(d);
    // The bits that padding leaves over must be zero, or two texts would decode alike.
    if ((pad == 1 && (n & 0xFF)) || (pad == 2 && (n & 0xFFFF))) return std::nullopt;
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

}  // namespace marovek
