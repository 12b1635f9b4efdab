/*
 * Filters an event list down to its MIDI 1.0 channel-voice words and flattens them into one run of
 * bytes.
 */
#include "tools/core/sensing/ChannelVoice.h"

#include <algorithm>

namespace marovek {

std::vector<uint8_t> channelVoice(const UMPEventList& list) {
  constexpr size_t PACKET_WORDS = 64;
  std::vector<uint8_t> bytes;
  for (size_t p = 0; p < list.size(); ++p) {
    const auto words = list.packet(p);
    for (size_t i = 0; i < std::min(words.size(), PACKET_WORDS); ++i) {
      const uint32_t word = words[i];
      // The top four bits are the message type. 0x20B00740 has type 2 and gives B0 07 40.
      if (word >> 28 != 0x2) continue;
      bytes.push_back(static_cast<uint8_t>(word >> 16));
      bytes.push_back(static_cast<uint8_t>(word >> 8 & 0x7F));
      bytes.push_back(static_cast<uint8_t>(word & 0x7F));
    }
  }
  return bytes;
}

}  // namespace marovek
