/*
 * Checks that UMPParser turns packets of 32-bit UMP words back into MIDI 1.0 byte messages, handed
 * to a callback. The table test uses a new parser for each row through parse. The other tests keep
 * one parser over many feeds, because an unfinished SysEx is carried from one packet to the next.
 * The round trip takes its input from ump, so it holds only while encoder and parser agree.
 */
#include "shared/UMPParser.h"

#include <gtest/gtest.h>

#include <vector>

#include "shared/Ump.h"

namespace marovek {
namespace {

using Bytes = std::vector<uint8_t>;
using Words = std::vector<uint32_t>;

// Each inner word list becomes one packet of a single event list. The parser lives for one call,
// so half a SysEx cannot leak into the next row.
std::vector<Bytes> parse(bool sysex, const std::vector<Words>& packets) {
  std::vector<Bytes> got;
  UMPParser p(sysex, [&](const Bytes& m) { got.push_back(m); });
  UMPEventList list;
  for (const auto& w : packets) list.add(w);
  p.feed(list);
  return got;
}

TEST(UMPParser, DeliversMidi1Content) {
  struct Case {
    const char* what;
    bool sysex;
    // The top four bits are the message type, the next four the group: 0x20B01040 is type 2, group
    // 0, then B0 10 40. In 0x30160102 the type is 3, the form 1 (start) and the count 6, with data
    // 01 02 and four more bytes in the second word. Types that are skipped must still be stepped
    // over by their full length, or their data words would be read as messages.
    std::vector<Words> packets;
    // In order of delivery; an empty list means the callback must not run. A SysEx counts from its
    // end packet, so a channel message that arrives in its middle comes out before it.
    std::vector<Bytes> messages;
  } cases[] = {
      {"control change", false, {{0x20B01040}}, {{0xB0, 0x10, 0x40}}},
      {"channel pressure has one data byte", false, {{0x20D03000}}, {{0xD0, 0x30}}},
      {"program change has one data byte", false, {{0x20C57F7F}}, {{0xC5, 0x7F}}},
      {"pitch bend", false, {{0x20E00140}}, {{0xE0, 0x01, 0x40}}},
      {"data bits above 7 are cut", false, {{0x2090FFFF}}, {{0x90, 0x7F, 0x7F}}},
      {"clock dropped", false, {{0x10F80000}}, {}},
      {"quarter frame dropped", false, {{0x10F11200}}, {}},
      {"tick dropped", false, {{0x10F90000}}, {}},
      {"active sensing dropped", false, {{0x10FE0000}}, {}},
      {"start", false, {{0x10FA0000}}, {{0xFA}}},
      {"continue, stop, reset",
       false,
       {{0x10FB0000, 0x10FC0000, 0x10FF0000}},
       {{0xFB}, {0xFC}, {0xFF}}},
      {"tune request and undefined pass as one byte",
       false,
       {{0x10F61234, 0x10F40000}},
       {{0xF6}, {0xF4}}},
      {"song select", false, {{0x10F30500}}, {{0xF3, 0x05}}},
      {"song position", false, {{0x10F21020}}, {{0xF2, 0x10, 0x20}}},
      {"MIDI 2.0 voice skipped, next word read",
       false,
       {{0x40903C00, 0xFFFF0000, 0x20903C7F}},
       {{0x90, 0x3C, 0x7F}}},
      {"utility skipped", false, {{0x00000000, 0x10FA0000}}, {{0xFA}}},
      {"128-bit data skipped", false, {{0x50000000, 1, 2, 3, 0x10FC0000}}, {{0xFC}}},
      {"96-bit type skipped", false, {{0xB0000000, 1, 2, 0x10FC0000}}, {{0xFC}}},
      {"truncated UMP ends the packet, next packet read",
       false,
       {{0x20901010, 0x40900000}, {0x20801010}},
       {{0x90, 0x10, 0x10}, {0x80, 0x10, 0x10}}},
      {"SysEx ignored without sysex", false, {{0x30047E7F, 0x06010000, 0x10FA0000}}, {{0xFA}}},
      {"complete SysEx", true, {{0x30047E7F, 0x06010000}}, {{0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}}},
      {"empty SysEx", true, {{0x30000000, 0}}, {{0xF0, 0xF7}}},
      {"group bits ignored", true, {{0x3A010100, 0x10F00000}}, {{0xF0, 0x01, 0xF7}}},
      {"undefined form appends without delivering",
       true,
       {{0x30110100, 0, 0x30510200, 0, 0x30310300, 0}},
       {{0xF0, 1, 2, 3, 0xF7}}},
      {"start, continue, end in one list, across packets",
       true,
       {{0x30160102, 0x03040506}, {0x30260708, 0x090A0B0C, 0x30310D00, 0}},
       {{0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 0xF7}}},
      {"count above 6 taken as 6",
       true,
       {{0x30090102, 0x03040506}},
       {{0xF0, 1, 2, 3, 4, 5, 6, 0xF7}}},
      {"start discards an unfinished message",
       true,
       {{0x30160102, 0x03040506, 0x30110900, 0, 0x30310A00, 0}},
       {{0xF0, 9, 10, 0xF7}}},
      {"end without start appends to the empty buffer", true, {{0x30320102, 0}}, {{1, 2, 0xF7}}},
      {"SysEx7 missing its second word ends the packet",
       true,
       {{0x10FA0000, 0x30010100}},
       {{0xFA}}},
      {"SysEx interleaved with channel messages keeps order",
       true,
       {{0x30160102, 0x03040506, 0x20903C7F, 0x30310700, 0}},
       {{0x90, 0x3C, 0x7F}, {0xF0, 1, 2, 3, 4, 5, 6, 7, 0xF7}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.sysex, c.packets), c.messages) << c.what;
}

TEST(UMPParser, RoundTripsWhatUmpProduces) {
  Bytes big{0xF0};
  // The mask keeps each value a data byte, below 0x80. At six bytes a packet, 400 bytes take 67
  // packets, or 134 words, which the loop below cuts into 64, 64 and 6.
  for (int i = 0; i < 400; ++i) big.push_back(i & 0x7F);
  big.push_back(0xF7);
  const std::vector<Bytes> messages = {{0x90, 0x3C, 0x7F}, {0xC5, 0x07}, {0xF2, 0x01, 0x02}, {0xFA},
                                       {0xF0, 0xF7},       big};
  std::vector<Bytes> got;
  UMPParser p(true, [&](const Bytes& m) { got.push_back(m); });
  for (const auto& m : messages) {
    Words w = ump(m);
    // Split SysEx across packets of at most 64 words, as a sender may do.
    UMPEventList list;
    // The step is even, so a two-word SysEx packet is never cut in half; a truncated one would end
    // its packet and lose data.
    for (size_t i = 0; i < w.size(); i += 64) {
      list.add(std::span(w).subspan(i, std::min<size_t>(64, w.size() - i)));
    }
    p.feed(list);
  }
  EXPECT_EQ(got, messages);
}

TEST(UMPParser, EndlessSysExIsBoundedAndDropped) {
  std::vector<Bytes> got;
  UMPParser p(true, [&](const Bytes& m) { got.push_back(m); });
  const Words start = {0x30160102, 0x03040506}, more = {0x30260102, 0x03040506},
              end = {0x30310100, 0};
  p.feed(start);
  // Each continue packet adds six bytes, so this many run past the limit whatever MAX_SYSEX is.
  for (size_t i = 0; i < UMPParser::MAX_SYSEX / 6 + 10; ++i) p.feed(more);
  // The end packet closes a message that was already given up, so it must not deliver the bytes
  // that came after the limit.
  p.feed(end);
  EXPECT_TRUE(got.empty()) << "an over-long SysEx, or its tail, was delivered";
  // The next message is assembled normally.
  p.feed(Words{0x30020102, 0});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (Bytes{0xF0, 1, 2, 0xF7}));

  // A message of exactly the limit still arrives.
  got.clear();
  Bytes full{0xF0};
  // The resize keeps F0 and fills up to one byte short of the limit; F7 then makes it exact. The
  // limit thus counts both framing bytes.
  full.resize(UMPParser::MAX_SYSEX - 1, 0x55);
  full.push_back(0xF7);
  Words w = ump(full);
  p.feed(w);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), UMPParser::MAX_SYSEX);
}

}  // namespace
}  // namespace marovek
