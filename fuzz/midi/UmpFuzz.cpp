// UMP word parsing and SysEx7 reassembly on arbitrary input, both by the programs' parser and by
// the MIDI transport's encoder.
//
// Input layout: byte 0 picks the parser's SysEx setting (bit 0) and the packet size in words
// (bits 1..7, 0 meaning one packet for everything); the rest is little-endian 32-bit words.
// The same bytes are also converted as a MIDI 1.0 message and must come back unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/midi/Midi1Encoder.h"
#include "shared/UMPParser.h"
#include "shared/Ump.h"

using namespace marovek;

namespace {

void check(bool ok) {
  if (!ok) abort();
}

void parseWords(const uint8_t* data, size_t size) {
  if (size < 1) return;
  const bool sysex = data[0] & 1;
  const size_t per = data[0] >> 1;
  std::vector<uint32_t> words((size - 1) / 4);
  if (!words.empty()) std::memcpy(words.data(), data + 1, words.size() * 4);
  UMPEventList list;
  for (size_t i = 0; i < words.size(); i += per ? per : words.size()) {
    size_t n = per ? std::min(per, words.size() - i) : words.size();
    list.add(std::span(words).subspan(i, n));
  }
  UMPParser parser(sysex, [&](const std::vector<uint8_t>& m) {
    check(!m.empty() && m.size() <= UMPParser::MAX_SYSEX);
    if (!sysex) check(m.size() <= 3);
  });
  parser.feed(list);

  // The transport joins SysEx across calls: feed it packet by packet.
  Midi1Encoder encoder(1024);
  for (size_t i = 0; i < list.size(); ++i) {
    encoder.encode(list.packet(i), [](std::span<const uint8_t> m) {
      check(!m.empty() && m[0] >= 0x80 && m.size() <= 1024);
      if (m[0] == 0xF0) check(m.back() == 0xF7);
      for (size_t k = 1; k < m.size() - (m[0] == 0xF0 ? 1 : 0); ++k) check(m[k] < 0x80);
    });
  }
}

// A message converted to words and parsed again is the message the parser promises: channel
// voice with its data bytes, SysEx with its payload up to F7, all masked to 7 bits.
void roundTrip(const uint8_t* data, size_t size) {
  std::vector<uint8_t> msg(data, data + std::min<size_t>(size, 4096));
  std::vector<uint32_t> words = ump(msg);
  if (msg.empty() || msg[0] < 0x80) {
    check(words.empty());
    return;
  }
  std::vector<std::vector<uint8_t>> got;
  UMPParser parser(true, [&](const std::vector<uint8_t>& m) { got.push_back(m); });
  parser.feed(std::span<const uint32_t>(words));
  if (msg[0] == 0xF0) {
    std::vector<uint8_t> want{0xF0};
    for (size_t i = 1; i < msg.size() && msg[i] != 0xF7; ++i) want.push_back(msg[i] & 0x7F);
    want.push_back(0xF7);
    check(got.size() == 1 && got[0] == want);
  } else if (msg[0] < 0xF0) {
    check(got.size() == 1 && got[0][0] == msg[0]);
    for (size_t i = 1; i < got[0].size(); ++i) {
      check(got[0][i] == (i < msg.size() ? msg[i] & 0x7F : 0));
    }
  } else {
    check(got.size() <= 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  parseWords(data, size);
  roundTrip(data, size);
  return 0;
}
