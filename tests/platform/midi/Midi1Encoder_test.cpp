/*
 * Feeds lists of UMP words to the encoder and compares the MIDI 1.0 byte messages it hands to its
 * callback with the expected ones. The table test gives each case a new encoder, so a SysEx can
 * run on across the calls of one case but not into the next. The limit test keeps one encoder
 * throughout, to show that a dropped message leaves nothing behind.
 */
#include "platform/midi/Midi1Encoder.h"

#include <gtest/gtest.h>

#include <vector>

#include "shared/Ump.h"

namespace marovek {
namespace {

using Bytes = std::vector<uint8_t>;
using Words = std::vector<uint32_t>;

std::vector<Bytes> encode(Midi1Encoder& e, const std::vector<Words>& calls, bool* whole = nullptr) {
  std::vector<Bytes> out;
  bool all = true;
  for (const auto& w : calls) {
    // The &= does not short-circuit, so later calls still run after one returns false. The bytes
    // are copied because a span does not own them.
    all &= e.encode(w, [&](std::span<const uint8_t> m) { out.emplace_back(m.begin(), m.end()); });
  }
  if (whole) *whole = all;
  return out;
}

TEST(Midi1Encoder, CarriesEveryMidi1MessageWhole) {
  struct Case {
    const char* what;
    // One inner list per encode() call. In 0x30160102, 0x03040506 the 3 marks SysEx data, the 1 a
    // start and the 6 its byte count, giving F0 and then 01 to 06.
    std::vector<Words> calls;
    std::vector<Bytes> messages;
  } cases[] = {
      {"note on", {{0x20903C7F}}, {{0x90, 0x3C, 0x7F}}},
      {"program change and pressure: two bytes",
       {{0x20C50700, 0x20D13000}},
       {{0xC5, 0x07}, {0xD1, 0x30}}},
      // Unlike the parser for the programs, the transport keeps timing messages.
      {"clock, tick, active sensing kept",
       {{0x10F80000, 0x10F90000, 0x10FE0000}},
       {{0xF8}, {0xF9}, {0xFE}}},
      {"quarter frame and song select: two bytes",
       {{0x10F11200, 0x10F30500}},
       {{0xF1, 0x12}, {0xF3, 0x05}}},
      {"song position: three bytes", {{0x10F21020}}, {{0xF2, 0x10, 0x20}}},
      {"status without bit 7 is no message", {{0x20100000, 0x10700000}}, {}},
      {"system word with F0 is no message", {{0x10F00000}}, {}},
      {"lone F7 passes", {{0x10F70000}}, {{0xF7}}},
      {"MIDI 2.0 and 128-bit data skipped by length",
       {{0x40903C00, 0x20900000, 0x50000000, 1, 2, 3}},
       {}},
      {"SysEx across three calls",
       {{0x30160102, 0x03040506}, {0x30260708, 0x090A0B0C}, {0x30310D00, 0}},
       {{0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 0xF7}}},
      {"channel message in the middle of a SysEx",
       {{0x30160102, 0x03040506, 0x20903C7F, 0x30310700, 0}},
       {{0x90, 0x3C, 0x7F}, {0xF0, 1, 2, 3, 4, 5, 6, 7, 0xF7}}},
      {"continue and end without start: nothing to join", {{0x30260102, 0, 0x30310300, 0}}, {}},
      {"new start drops the unfinished one",
       {{0x30160102, 0x03040506, 0x30010900, 0}},
       {{0xF0, 9, 0xF7}}},
      {"truncated UMP at the end of a packet", {{0x20901010, 0x30010100}}, {{0x90, 0x10, 0x10}}},
  };
  for (const auto& c : cases) {
    Midi1Encoder e(1024);
    EXPECT_EQ(encode(e, c.calls), c.messages) << c.what;
  }
}

TEST(Midi1Encoder, SysExOverTheLimitIsDroppedAndReported) {
  Midi1Encoder e(16);
  Bytes fits{0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xF7};  // 16 bytes
  Bytes big = fits;
  // Inserted behind F0 to keep the framing: 17 bytes, one over the limit, which counts F0 and F7
  // too.
  big.insert(big.begin() + 1, 0x55);
  bool whole = false;
  EXPECT_EQ(encode(e, {ump(fits)}, &whole), std::vector<Bytes>{fits});
  EXPECT_TRUE(whole);
  EXPECT_TRUE(encode(e, {ump(big)}, &whole).empty());
  EXPECT_FALSE(whole);
  // The next message is not affected by the dropped one.
  EXPECT_EQ(encode(e, {ump(Bytes{0xF0, 1, 0xF7})}, &whole), (std::vector<Bytes>{{0xF0, 1, 0xF7}}));
  // The failure is reported per call and does not stick.
  EXPECT_TRUE(whole);
}

}  // namespace
}  // namespace marovek
