#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "shared/UMPEventList.h"

namespace marovek {

// Turns received UMP event lists back into MIDI 1.0 messages (status byte first; SysEx from F0
// to F7) and hands each to `on`, synchronously and in order. Only the message types that carry
// MIDI 1.0 content are understood; the rest are skipped by their length. Clock, active sensing,
// tick and quarter-frame messages are dropped. SysEx7 is assembled only when `sysex` is set.
// Feed one event list at a time.
class UMPParser {
 public:
  using Handler = std::function<void(const std::vector<uint8_t>&)>;

  // Longest SysEx assembled; a longer one is dropped whole.
  static constexpr size_t MAX_SYSEX = 65536;

  UMPParser(bool sysex, Handler on) : sysex(sysex), on(std::move(on)) {}

  void feed(const UMPEventList& list);
  void feed(std::span<const uint32_t> packet);

  const bool sysex;
  const Handler on;

 private:
  void system(uint32_t w);
  void channel(uint32_t w);
  void sysex7(uint32_t w0, uint32_t w1);

  std::vector<uint8_t> buf;  // the SysEx being assembled
  bool dropping_ = false;    // the SysEx being received grew past MAX_SYSEX
};

}  // namespace marovek
