#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace marovek {

// MIDI 1.0 messages as Universal MIDI Packet words (group 0), the form the MIDI layer carries.
//
// `ump` converts one message, status byte first: channel voice → one type-2 word; system common
// and real time → one type-1 word; SysEx (F0 … F7) → SysEx7 packets of up to 6 data bytes, two
// words each. Data bytes are masked to 7 bits; missing ones are 0. No status byte: no words.
std::vector<uint32_t> ump(std::span<const uint8_t> bytes);

// Number of words of the UMP whose first word is `word`, from its message type.
int umpLength(uint32_t word);

}  // namespace marovek
