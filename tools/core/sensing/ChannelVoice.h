#pragma once

#include <cstdint>
#include <vector>

#include "shared/UMPEventList.h"

namespace marovek {

// The MIDI 1.0 channel-voice messages of an event list as 3 bytes each (status, then the two
// data bytes masked to 7 bits), in order; at most the first 64 words of a packet are read and
// every other word is skipped. What the controller watchers keep of what they receive.
std::vector<uint8_t> channelVoice(const UMPEventList& list);

}  // namespace marovek
