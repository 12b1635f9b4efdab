/*
 * Checks the opposite direction to the parser: ump encodes one MIDI 1.0 message as UMP words, and
 * umpLength gives the word count for a first word. Expected words are written out in full, so
 * group 0 and the zero padding are checked as well.
 */
#include "shared/Ump.h"

#include <gtest/gtest.h>

#include <vector>

namespace marovek {
namespace {

using Bytes = std::vector<uint8_t>;
using Words = std::vector<uint32_t>;

TEST(Ump, ConvertsMidi1Messages) {
  struct Case {
    const char* what;
    Bytes bytes;
    // A SysEx carries up to six data bytes per packet, without F0 and F7, and each packet takes
    // two words even if the second is zero. Thirteen bytes split as 6, 6 and 1: start 0x3016,
    // continue 0x3026, end 0x3031. An empty list means the input has no status byte to start from.
    Words words;
  } cases[] = {
      {"note on", {0x90, 0x3C, 0x7F}, {0x20903C7F}},
      {"program change", {0xC5, 0x07}, {0x20C50700}},
      {"program change with a third byte keeps it", {0xC5, 0x07, 0x05}, {0x20C50705}},
      {"clock", {0xF8}, {0x10F80000}},
      {"song position", {0xF2, 0x10, 0x20}, {0x10F21020}},
      {"lone F7", {0xF7}, {0x10F70000}},
      {"data bytes masked to 7 bits", {0xB0, 0x81, 0xFF}, {0x20B0017F}},
      {"short message gets zero data", {0x90}, {0x20900000}},
      {"bytes after the third ignored", {0x80, 0x01, 0x02, 0x03, 0x04}, {0x20800102}},
      {"no status byte", {0x3C, 0x7F}, {}},
      {"empty", {}, {}},
      {"SysEx of 7 bytes: start and end",
       {0xF0, 1, 2, 3, 4, 5, 6, 7, 0xF7},
       {0x30160102, 0x03040506, 0x30310700, 0x00000000}},
      {"SysEx of 4 bytes: complete",
       {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7},
       {0x30047E7F, 0x06010000}},
      {"SysEx of 6 bytes: one complete packet",
       {0xF0, 1, 2, 3, 4, 5, 6, 0xF7},
       {0x30060102, 0x03040506}},
      {"SysEx of 13 bytes: start, continue, end",
       {0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 0xF7},
       {0x30160102, 0x03040506, 0x30260708, 0x090A0B0C, 0x30310D00, 0}},
      {"empty SysEx", {0xF0, 0xF7}, {0x30000000, 0}},
      {"lone F0", {0xF0}, {0x30000000, 0}},
      {"SysEx without F7 takes every byte", {0xF0, 0x41, 0x42}, {0x30024142, 0}},
      {"bytes after F7 ignored", {0xF0, 0x41, 0xF7, 0x90, 0x10}, {0x30014100, 0}},
      {"SysEx bytes masked", {0xF0, 0x81, 0xF7}, {0x30010100, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(ump(c.bytes), c.words) << c.what;
}

TEST(Ump, LengthByMessageType) {
  // Indexed by the message type, the top four bits of the word.
  const int expected[16] = {1, 1, 1, 2, 2, 4, 1, 1, 2, 2, 2, 3, 3, 4, 4, 4};
  for (uint32_t t = 0; t < 16; ++t) {
    // The low 24 bits are all set to show that only the type decides the length. The type is
    // unsigned, so shifting 15 up by 28 bits stays well defined.
    EXPECT_EQ(umpLength(t << 28 | 0x00FFFFFF), expected[t]) << "type " << t;
  }
}

}  // namespace
}  // namespace marovek
