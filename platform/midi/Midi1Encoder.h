#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace marovek {

// Turns UMP words of MIDI 1.0 content back into MIDI 1.0 messages for a byte transport, losing
// nothing: every system message is kept (clock included) and SysEx7 packets are joined into one
// F0 … F7 message, also across calls. Types without MIDI 1.0 content are skipped by length.
class Midi1Encoder {
 public:
  using Sink = std::function<void(std::span<const uint8_t>)>;

  explicit Midi1Encoder(size_t maxSysex) : maxSysex_(maxSysex) {}

  // False when a SysEx grew past the limit and was dropped.
  bool encode(std::span<const uint32_t> packet, const Sink& out);

 private:
  size_t maxSysex_;
  std::vector<uint8_t> sysex_;
  bool inSysex_ = false;
  bool dropping_ = false;
};

}  // namespace marovek
