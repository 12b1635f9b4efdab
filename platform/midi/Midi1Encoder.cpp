/*
 * Translates Universal MIDI Packets into MIDI 1.0 byte messages for a sink. System and channel
 * messages go out at once, while SysEx data gathers in members that outlast the call, so one SysEx
 * may span several calls and goes out only when complete. Other packet types are skipped.
 */
#include "platform/midi/Midi1Encoder.h"

#include <algorithm>

#include "shared/Ump.h"

namespace marovek {

bool Midi1Encoder::encode(std::span<const uint32_t> packet, const Sink& out) {
  bool whole = true;
  for (size_t pos = 0; pos < packet.size();) {
    const uint32_t w = packet[pos];
    const size_t len = umpLength(w);
    if (pos + len > packet.size()) break;
    const uint8_t status = w >> 16 & 0xFF, d1 = w >> 8 & 0x7F, d2 = w & 0x7F;
    const uint32_t type = w >> 28;
    // A system word claiming F0 would open a SysEx on the byte stream that never ends.
    if ((type == 1 && status > 0xF0) || (type == 2 && status >= 0x80 && status < 0xF0)) {
      size_t n = 3;
      // F2 carries two data bytes, F1 and F3 one, the other system messages none.
      if (type == 1) n = status == 0xF2 ? 3 : (status == 0xF1 || status == 0xF3) ? 2 : 1;
      // Program change and channel pressure have one data byte: 0x20C10500 goes out as C1 05.
      if (type == 2 && status >= 0xC0 && status <= 0xDF) n = 2;
      const uint8_t msg[3] = {status, d1, d2};
      out(std::span(msg, n));
    } else if (type == 3) {
      const uint32_t form = w >> 20 & 0xF, w1 = packet[pos + 1];
      // The count field can say up to 15, but a packet holds six data bytes.
      const size_t count = std::min<uint32_t>(w >> 16 & 0xF, 6);
      const uint8_t bytes[6] = {d1,
                                d2,
                                static_cast<uint8_t>(w1 >> 24 & 0x7F),
                                static_cast<uint8_t>(w1 >> 16 & 0x7F),
                                static_cast<uint8_t>(w1 >> 8 & 0x7F),
                                static_cast<uint8_t>(w1 & 0x7F)};
      // Form 0 is a whole SysEx, 1 a start, 2 a continue, 3 an end. A start discards an unfinished
      // message.
      if (form == 0 || form == 1) {
        sysex_.assign(1, 0xF0);
        inSysex_ = true;
        dropping_ = false;
      }
      // A continue or end with no start before it has nothing to join: dropped.
      if (inSysex_ && !dropping_) {
        // The 1 keeps room for the closing F7: with a limit of 8, F0 and six data bytes just fit.
        // After an overflow the remaining parts are swallowed until an end or a new start.
        if (sysex_.size() + count + 1 > maxSysex_) {
          dropping_ = true;
          whole = false;
          sysex_.clear();
        } else {
          sysex_.insert(sysex_.end(), bytes, bytes + count);
        }
      }
      if (form == 0 || form == 3) {
        if (inSysex_ && !dropping_) {
          sysex_.push_back(0xF7);
          out(sysex_);
        }
        sysex_.clear();
        inSysex_ = dropping_ = false;
      }
    }
    pos += len;
  }
  return whole;
}

}  // namespace marovek
