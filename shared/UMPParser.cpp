/*
 * Walks each packet UMP by UMP and hands type 1 and type 2 words to `on` at once, while SysEx7
 * pieces gather in buf until their end piece arrives. buf and dropping_ outlive a feed call, so
 * one SysEx may span packets and lists, and system or channel messages between its pieces go out
 * ahead of it without disturbing it.
 */
#include "shared/UMPParser.h"

#include <algorithm>

#include "shared/Ump.h"

namespace marovek {

void UMPParser::feed(const UMPEventList& list) {
  for (size_t i = 0; i < list.size(); ++i) feed(list.packet(i));
}

void UMPParser::feed(std::span<const uint32_t> packet) {
  size_t pos = 0;
  while (pos < packet.size()) {
    const uint32_t w = packet[pos];
    const size_t len = umpLength(w);
    // A UMP cut short ends the packet here, which also keeps the packet[pos + 1] read below within
    // bounds.
    if (pos + len > packet.size()) break;
    switch (w >> 28) {
      case 1:
        system(w);
        break;
      case 2:
        channel(w);
        break;
      case 3:
        if (sysex) sysex7(w, packet[pos + 1]);
        break;
      default:
        break;
    }
    pos += len;
  }
}

void UMPParser::system(uint32_t w) {
  const uint8_t status = w >> 16 & 0xFF, d1 = w >> 8 & 0x7F, d2 = w & 0x7F;
  switch (status) {
    case 0xF1:
    case 0xF8:
    case 0xF9:
    case 0xFE:
      return;
    case 0xF2:
      on({status, d1, d2});
      return;
    case 0xF3:
      on({status, d1});
      return;
    default:
      on({status});
  }
}

void UMPParser::channel(uint32_t w) {
  const uint8_t status = w >> 16 & 0xFF, d1 = w >> 8 & 0x7F, d2 = w & 0x7F;
  // Program change and channel pressure have one data byte: 0x20C50700 gives C5 07.
  if (status >= 0xC0 && status <= 0xDF) {
    on({status, d1});
  } else {
    on({status, d1, d2});
  }
}

void UMPParser::sysex7(uint32_t w0, uint32_t w1) {
  const uint32_t form = w0 >> 20 & 0xF;
  const size_t count = std::min<uint32_t>(w0 >> 16 & 0xF, 6);
  const uint8_t bytes[6] = {
      static_cast<uint8_t>(w0 >> 8 & 0x7F),  static_cast<uint8_t>(w0 & 0x7F),
      static_cast<uint8_t>(w1 >> 24 & 0x7F), static_cast<uint8_t>(w1 >> 16 & 0x7F),
      static_cast<uint8_t>(w1 >> 8 & 0x7F),  static_cast<uint8_t>(w1 & 0x7F)};
  const bool begins = form == 0 || form == 1, ends = form == 0 || form == 3;
  if (begins) {
    buf.assign(1, 0xF0);
    dropping_ = false;
  }
  if (!dropping_) {
    // The extra 1 keeps room for the closing F7: with 65529 bytes held, 6 more still fit (65536 in
    // all); with 65530 they do not.
    if (buf.size() + count + 1 > MAX_SYSEX) {
      // A sender that never ends its SysEx must not grow this without bound; the rest of the
      // message is ignored up to its end.
      buf.clear();
      dropping_ = true;
    } else {
      buf.insert(buf.end(), bytes, bytes + count);
    }
  }
  if (ends) {
    if (!dropping_) {
      buf.push_back(0xF7);
      std::vector<uint8_t> msg;
      msg.swap(buf);
      on(msg);
    }
    dropping_ = false;
  }
}

}  // namespace marovek
