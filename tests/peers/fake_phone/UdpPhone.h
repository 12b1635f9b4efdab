// A phone's UDP MIDI to the Bridge: 'M' packets (seq, three MIDI bytes) and 'P' pings, each
// ending in the session token, and what comes back ('p' pongs, 'M' feedback). Blocking reads
// with time limits, for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marovek::fake {

class UdpPhone {
 public:
  using ms = std::chrono::milliseconds;

  // token: 16 lower-case hex digits. Sends from an ephemeral port of `from` to host:port.
  explicit UdpPhone(std::string tokenHex, std::string host = "127.0.0.1", uint16_t port = 47400,
                    const std::string& from = "127.0.0.1");
  ~UdpPhone();
  UdpPhone(const UdpPhone&) = delete;
  UdpPhone& operator=(const UdpPhone&) = delete;

  // The 8 token bytes of a hex text.
  static std::string tokenBytes(std::string_view hex);
  // A 14-byte midiPacket with this phone's token (or `token` bytes when given).
  std::string midiPacket(uint16_t seq, uint8_t status, uint8_t d1, uint8_t d2) const;
  bool midi(uint16_t seq, uint8_t status, uint8_t d1, uint8_t d2) {
    return sendRaw(midiPacket(seq, status, d1, d2));
  }
  // A ping of `size` bytes (at least 9): 'P', the 8 bytes, padding, the token.
  bool ping(std::string_view eight, size_t size = 17);
  bool sendRaw(std::string_view bytes);

  // The next datagram, or none within the time.
  std::optional<std::string> read(ms wait = ms(2000));
  // Every datagram that comes within the time.
  std::vector<std::string> readFor(ms wait);
  uint16_t localPort() const;

 private:
  std::string token_;
  std::string host_;
  uint16_t port_;
  int fd_ = -1;
};

}  // namespace marovek::fake
