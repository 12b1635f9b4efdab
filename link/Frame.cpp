/*
 * Puts a length prefix before outgoing bodies and cuts received bytes back into bodies, keeping no
 * state besides the caller's buffer and position.
 */
#include "link/Frame.h"

namespace marovek::link {

std::string frame(std::string_view body) {
  std::string out;
  out.reserve(body.size() + 4);
  auto n = static_cast<uint32_t>(body.size());
  out += static_cast<char>(n >> 24);
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  out.append(body);
  return out;
}

Cut cutFrame(const std::string& buf, size_t& pos, std::string_view& body, size_t limit) {
  if (buf.size() - pos < 4) return Cut::More;
  auto b = [&](size_t i) {
    // Without the unsigned step, a byte from 0x80 up could sign-extend and spoil the higher bits.
    return static_cast<uint32_t>(static_cast<unsigned char>(buf[pos + i]));
  };
  uint32_t n = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
  // Tested before the body arrives, so an oversized length is refused from its four bytes alone.
  if (n > limit) return Cut::TooLong;
  if (buf.size() - pos - 4 < n) return Cut::More;
  // The view points into buf and lasts only until buf changes.
  body = std::string_view(buf).substr(pos + 4, n);
  pos += 4 + n;
  return Cut::Next;
}

}  // namespace marovek::link
