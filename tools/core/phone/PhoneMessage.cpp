/*
 * Builds messages as a four-byte head plus a body, and takes received ones apart again. JSON goes
 * through text(), which writes Base64, while b7() splits numbers into seven-bit groups for binary
 * bodies. On reading, kindOf() checks the head; payload() and payloadStrict() decode what body()
 * finds after it without looking at the head, so a caller that needs it checked asks kindOf()
 * first.
 */
#include "tools/core/phone/PhoneMessage.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "shared/Base64.h"

namespace marovek {

namespace {

// Maps each byte to its six-bit value, 'A' to 0, 'a' to 26 and '/' to 63, and any other byte to
// -1, which decodeSkipping() skips.
constexpr std::array<int8_t, 256> makeValues() {
  constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::array<int8_t, 256> v{};
  for (auto& x : v) x = -1;
  for (int i = 0; i < 64; ++i) v[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return v;
}

constexpr std::array<int8_t, 256> VALUES = makeValues();

std::string_view body(std::span<const uint8_t> message) {
  if (message.size() <= PhoneMessage::HEAD_SIZE) return {};
  return {reinterpret_cast<const char*>(message.data()) + PhoneMessage::HEAD_SIZE,
          message.size() - PhoneMessage::HEAD_SIZE};
}

}  // namespace

// With n = 2, 300 becomes 2 and 44, since 300 = 2 * 128 + 44.
void PhoneMessage::b7(Bytes& out, uint64_t value, int n) {
  for (int j = n - 1; j >= 0; --j) out.push_back(static_cast<uint8_t>((value >> (7 * j)) & 0x7F));
}

PhoneMessage::Bytes PhoneMessage::b7(uint64_t value, int n) {
  Bytes out;
  b7(out, value, n);
  return out;
}

PhoneMessage::Bytes PhoneMessage::head(uint8_t kind) { return {HEAD[0], HEAD[1], HEAD[2], kind}; }

PhoneMessage::Bytes PhoneMessage::json(uint8_t kind, const JS& value) {
  return text(kind, value.text());
}

PhoneMessage::Bytes PhoneMessage::text(uint8_t kind, std::string_view text) {
  Bytes out(HEAD_SIZE + Base64::encodedSize(text.size()));
  std::copy(std::begin(HEAD), std::end(HEAD), out.begin());
  out[3] = kind;
  Base64::encode(text, reinterpret_cast<char*>(out.data() + HEAD_SIZE));
  return out;
}

std::optional<uint8_t> PhoneMessage::kindOf(std::span<const uint8_t> m) {
  if (m.size() < HEAD_SIZE || m[0] != HEAD[0] || m[1] != HEAD[1] || m[2] != HEAD[2])
    return std::nullopt;
  return m[3];
}

std::string PhoneMessage::decodeSkipping(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int have = 0;
  for (char c : text) {
    int v = VALUES[static_cast<uint8_t>(c)];
    if (v < 0) continue;
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++have == 4) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>((acc >> 8) & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
      have = 0;
    }
  }
  // Two characters hold one whole byte, three hold two.
  if (have == 2) {
    // Two characters give 12 bits, of which the low 4 are dropped: "TQ" gives 19 * 64 + 16 = 1232,
    // and 1232 >> 4 is 77, 'M'.
    out += static_cast<char>(acc >> 4);
  } else if (have == 3) {
    out += static_cast<char>(acc >> 10);
    out += static_cast<char>((acc >> 2) & 0xFF);
  }
  return out;
}

std::string PhoneMessage::payload(std::span<const uint8_t> message) {
  return decodeSkipping(body(message));
}

std::optional<std::string> PhoneMessage::payloadStrict(std::span<const uint8_t> message) {
  return Base64::decode(body(message));
}

}  // namespace marovek
