/*
 * Rebuilds phone messages from 32-bit packet words, keeping unfinished bytes and the dropping
 * state between feed calls, so a message may span several calls.
 */
#include "tools/core/phone/UsbRx.h"

#include <algorithm>
#include <utility>

namespace marovek {

namespace {

// Words per message type; type 3 is read, not skipped.
size_t wordsOf(uint32_t type) {
  if (type <= 2) return 1;
  if (type <= 4) return 2;
  return 4;
}

bool isPhoneMessage(const UsbRx::Bytes& m) {
  return m.size() > 3 && m[0] == 0x7D && m[1] == 'K' && m[2] == 'Q';
}

}  // namespace

void UsbRx::clear() {
  rx_.clear();
  dropping_ = false;
}

void UsbRx::feed(std::span<const uint32_t> words, const Handler& on) {
  size_t i = 0;
  while (i < words.size()) {
    const uint32_t w0 = words[i];
    const uint32_t type = w0 >> 28;
    if (type != 3) {
      i += wordsOf(type);
      continue;
    }
    if (i + 1 >= words.size()) return;  // half a packet: nothing to read
    const uint32_t w1 = words[i + 1];
    i += 2;
    // For example, 0x30167D4B is type 3, status 1, count 6, and its first two data bytes are 0x7D
    // and 'K'.
    const uint8_t data[6] = {uint8_t(w0 >> 8),  uint8_t(w0),      uint8_t(w1 >> 24),
                             uint8_t(w1 >> 16), uint8_t(w1 >> 8), uint8_t(w1)};
    const uint32_t status = (w0 >> 20) & 0xF;
    // The count field can hold up to 15, but a packet carries six bytes; the clamp keeps the
    // insert inside data.
    const size_t count = std::min<size_t>((w0 >> 16) & 0xF, 6);
    if (status == 0 || status == 1) clear();
    if (!dropping_) {
      if (rx_.size() + count > MAX_BYTES) {
        rx_.clear();
        rx_.shrink_to_fit();
        dropping_ = true;
      } else {
        rx_.insert(rx_.end(), data, data + count);
      }
    }
    if (status == 0 || status == 3) {
      Bytes message;
      // The swap empties rx_ before the handler runs, so the next message starts clean.
      message.swap(rx_);
      const bool dropped = std::exchange(dropping_, false);
      if (!dropped && isPhoneMessage(message)) on(std::move(message));
    }
  }
}

}  // namespace marovek
