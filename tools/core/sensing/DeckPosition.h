#pragma once

#include <cstdint>
#include <vector>

namespace marovek {

// The phone's deckPosition message (kind 0x0E, 15 bytes, all below 0x80): a deck's track
// position (s), its rate (track seconds per second) and a time stamp (ms since 1970).
// Values outside a field are clamped to its ends; a NaN position or rate is sent as 0 and a
// NaN time as 0, so no non-finite number is ever converted.
std::vector<uint8_t> deckPosition(int deck, double pos, double rate, double at);

}  // namespace marovek
