#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tools/core/serato/OSCMessage.h"

namespace marovek {

// The OSC 1.0 codec of Serato's remote protocol: int32, float32, string and blob arguments,
// messages and bundles. Stateless; callable from any queue.
class OSC {
 public:
  // The only error of the codec, the framing and the server's start; what() is `why`.
  class Malformed : public std::runtime_error {
   public:
    explicit Malformed(const std::string& text) : std::runtime_error(text), why(text) {}
    std::string why;
    // Malformed(why: "…"), the form used in log lines.
    std::string render() const { return "Malformed(why: \"" + why + "\")"; }
  };

  // Ends every packet on the stream, both directions.
  static constexpr std::array<uint8_t, 16> SENTINEL = {0x4C, 0xAA, 0xC2, 0xAE, 0x35, 0xB1,
                                                       0xC4, 0x76, 0xDB, 0x5A, 0x64, 0x44,
                                                       0x03, 0xBD, 0x41, 0x70};
  static std::string_view sentinel() {
    return {reinterpret_cast<const char*>(SENTINEL.data()), SENTINEL.size()};
  }

  static std::string encode(const OSCMessage& m);
  // Appends the encoding to out (no reallocation beyond what it needs).
  static void encodeTo(const OSCMessage& m, std::string& out);
  // encode followed by the sentinel: one message as it goes onto the socket.
  static std::string frame(const OSCMessage& m);

  // One packet (a message or a "#bundle") to its messages in order; throws Malformed.
  static std::vector<OSCMessage> decodePacket(std::string_view packet);
  // Appends the packet's messages to out; on a throw out is left as it was.
  static void decodePacketTo(std::string_view packet, std::vector<OSCMessage>& out);
  // One message; throws Malformed.
  static OSCMessage decode(std::string_view bytes);

  static std::string str(std::string_view text);
  static constexpr uint64_t pad4(uint64_t n) { return (n + 3) & ~uint64_t{3}; }
  static uint32_t be32(std::string_view bytes, size_t i) {
    auto b = reinterpret_cast<const uint8_t*>(bytes.data()) + i;
    return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  }
};

}  // namespace marovek
