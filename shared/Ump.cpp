/*
 * Packs one MIDI 1.0 message into UMP words, cutting a SysEx into chunks, and gives the word count
 * by which a reader steps from one UMP to the next.
 */
#include "shared/Ump.h"

#include <algorithm>

namespace marovek {

namespace {

uint32_t data(std::span<const uint8_t> bytes, size_t i) {
  return i < bytes.size() ? bytes[i] & 0x7F : 0;
}

}  // namespace

std::vector<uint32_t> ump(std::span<const uint8_t> bytes) {
  std::vector<uint32_t> words;
  if (bytes.empty() || bytes[0] < 0x80) return words;
  const uint32_t status = bytes[0];
  if (status == 0xF0) {
    auto payload = bytes.subspan(1);
    payload = payload.first(std::find(payload.begin(), payload.end(), 0xF7) - payload.begin());
    // Rounds up, and to at least one, so an empty SysEx (F0 F7) still gives a packet. 13 data
    // bytes give chunks of 6, 6 and 1 with forms 1, 2 and 3.
    const size_t chunks = std::max<size_t>(1, (payload.size() + 5) / 6);
    words.reserve(chunks * 2);
    for (size_t c = 0; c < chunks; ++c) {
      auto chunk = payload.subspan(c * 6, std::min<size_t>(6, payload.size() - c * 6));
      uint32_t form = chunks == 1 ? 0 : c == 0 ? 1 : c == chunks - 1 ? 3 : 2;
      // The size field tells real data bytes from the zeros that data() gives past the end of a
      // short chunk.
      words.push_back(3u << 28 | form << 20 | static_cast<uint32_t>(chunk.size()) << 16 |
                      data(chunk, 0) << 8 | data(chunk, 1));
      words.push_back(data(chunk, 2) << 24 | data(chunk, 3) << 16 | data(chunk, 4) << 8 |
                      data(chunk, 5));
    }
    return words;
  }
  const uint32_t type = status >= 0xF0 ? 1 : 2;
  words.push_back(type << 28 | status << 16 | data(bytes, 1) << 8 | data(bytes, 2));
  return words;
}

int umpLength(uint32_t word) {
  static constexpr int LENGTHS[16] = {1, 1, 1, 2, 2, 4, 1, 1, 2, 2, 2, 3, 3, 4, 4, 4};
  return LENGTHS[word >> 28];
}

}  // namespace marovek
