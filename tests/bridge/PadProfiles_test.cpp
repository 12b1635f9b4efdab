/*
 * Checks the controller profiles and the byte builders of Pads as plain functions: messages and
 * port names go in, and pad numbers, control values, matches or LED bytes come out, with no ports
 * or clock. The colour tests compare against bytes written out by hand or packed again with pack7,
 * so pack7 is tested first with fixed values. The decoding tests look a profile up by name through
 * the helper below and call its functions directly. What the runtime then does with a decoded
 * value is not tested here.
 */
#include <gtest/gtest.h>

#include "bridge/Pads.h"

namespace marovek::bridge::test {
namespace {

using B = Pads::Bytes;

const Pads::Profile& profile(const std::string& name) {
  // An unknown name throws, so a mistyped profile fails its test instead of checking another
  // controller.
  for (const auto& p : Pads::PROFILES())
    if (p.name == name) return p;
  throw std::runtime_error(name);
}

TEST(PadProfiles, ListInOrder) {
  std::vector<std::string> names;
  for (const auto& p : Pads::PROFILES()) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"SMC-PAD Pocket", "JP-Mini", "MPK mini 3",
                                             "Launchpad Mini MK3", "APC mini mk2"}));
}

TEST(PadProfiles, Pack7) {
  // Bits are packed low end first, seven to a byte: 0xFF gives its low seven bits, 0x7F, then the
  // remaining 1.
  EXPECT_EQ(Pads::pack7({0xFF}), (B{0x7F, 0x01}));
  EXPECT_EQ(Pads::pack7({}), B{});
  // Four values give five bytes, the last holding the fourth value's top four bits.
  EXPECT_EQ(Pads::pack7({0, 0, 0, 0xF0}), (B{0, 0, 0, 0, 0x0F}));
  EXPECT_EQ(Pads::pack7({0x1FF}).size(), 2u);  // only the low 8 bits count
  EXPECT_EQ(Pads::pack7({0x1FF}), Pads::pack7({0xFF}));
  // 55 values are 440 bits: 62 full groups of seven and one of six, hence 63 bytes.
  EXPECT_EQ(Pads::pack7(std::vector<int>(55, 0)).size(), 63u);
}

TEST(PadProfiles, SmcColourOfCellZero) {
  EXPECT_EQ(Pads::smcColor(0, {255, 0, 0}),
            (B{0xF0, 0x00, 0x32, 0x09, 0x59, 0x00, 0x00, 0x40, 0x02, 0x45, 0x06, 0x00,
               0x00, 0x30, 0x00, 0x00, 0x00, 0x7F, 0x01, 0x00, 0x00, 0x0B, 0xF7}));
  // Cell 15: address 1227 = 9·128 + 75; the checksum wraps below zero.
  auto m = Pads::smcColor(15, {255, 255, 255});
  ASSERT_EQ(m.size(), 23u);
  EXPECT_EQ(m[9], 75);
  EXPECT_EQ(m[10], 9);
  // C++ keeps the sign of the dividend in %, so 256 is added before the second %. Here 247 - 203 -
  // 4 - 765 = -725, the first % gives -213, and the result is 43.
  int ck = ((247 - 1227 % 256 - 1227 / 256 - 765) % 256 + 256) % 256;
  EXPECT_EQ(B(m.begin() + 17, m.end() - 1), Pads::pack7({255, 255, 255, ck}));
}

TEST(PadProfiles, JpMiniCarriesTheWholePanel) {
  std::vector<Pads::Rgb> all(16, {0, 0, 0});
  all[3] = {10, 20, 30};
  auto m = Pads::jpColor(3, all);
  ASSERT_EQ(m.size(), 73u);
  EXPECT_EQ(B(m.begin(), m.begin() + 9), (B{0xF0, 0x78, 0x32, 0x45, 0x3A, 0x03, 0x00, 64, 1}));
  std::vector<int> data(48, 0);
  // Cell 3 starts at 3 · 3 = 9, and green comes before red.
  data[9] = 20, data[10] = 10, data[11] = 30;  // g, r, b
  data.insert(data.end(), {255, 0, 0, 63, 10, 79});
  int sum = 3;
  for (int v : data) sum += v;
  // The check byte is the complement of the sum's low byte: 3 + 60 + 407 = 470 = 0x1D6, so 0xD6
  // becomes 0x29.
  data.push_back(~sum & 0xFF);
  EXPECT_EQ(B(m.begin() + 9, m.end() - 1), Pads::pack7(data));
  EXPECT_EQ(m.back(), 0xF7);
  EXPECT_EQ(Pads::jpColor(4, all)[7], 0);
}

TEST(PadProfiles, GridFunctionsInvertEachOther) {
  for (int i = 0; i < 32; ++i) {
    // Pads 0 to 15 fill the left 4 × 4 block and 16 to 31 the right one, so row 0, column 4 is pad
    // 16.
    auto [row, col] = Pads::gridRC(i);
    EXPECT_EQ(Pads::gridPad(row, col), i) << i;
    EXPECT_EQ(Pads::gridCell(i), (std::pair<int, int>{i >= 16 ? 1 : 0, i % 16}));
  }
  EXPECT_EQ(Pads::gridPad(4, 0), -1);
  EXPECT_EQ(Pads::gridPad(0, 8), -1);
  EXPECT_EQ(Pads::gridPad(0, -1), -1);
}

struct Decode {
  const char* profile;
  B msg;
  // The expected pad, or -1 when the message belongs to no pad.
  int pad;
};

TEST(PadProfiles, PadDecoding) {
  const Decode table[] = {
      // Launchpad: rows 1…4 of its 8 × 8 grid, columns 1…8.
      {"Launchpad Mini MK3", {0x90, 10, 127}, -1},
      {"Launchpad Mini MK3", {0x90, 19, 127}, -1},
      {"Launchpad Mini MK3", {0x90, 51, 127}, -1},
      {"Launchpad Mini MK3", {0x90, 15, 127}, 16},
      {"Launchpad Mini MK3", {0x90, 44, 127}, 15},
      {"Launchpad Mini MK3", {0x80, 48, 0}, 31},
      {"Launchpad Mini MK3", {0x91, 11, 127}, -1},  // channel 2
      {"Launchpad Mini MK3", {0x90, 11, 127}, 0},
      // MPK: the upper row first.
      {"MPK mini 3", {0x99, 44, 100}, 0},
      {"MPK mini 3", {0x99, 36, 100}, 8},
      {"MPK mini 3", {0x99, 51, 100}, 7},
      {"MPK mini 3", {0x98, 44, 100}, -1},
      // The same note is another pad on the SMC-PAD.
      {"SMC-PAD Pocket", {0x99, 44, 100}, 8},
      {"SMC-PAD Pocket", {0xA9, 36, 100}, 0},
      {"SMC-PAD Pocket", {0x99, 52, 100}, -1},
      {"JP-Mini", {0x9F, 102, 1}, 0},
      {"JP-Mini", {0x9F, 93, 1}, 15},
      {"JP-Mini", {0x9F, 97, 1}, 11},
      {"JP-Mini", {0x9F, 89, 1}, -1},
      {"JP-Mini", {0x9F, 106, 1}, -1},
      {"JP-Mini", {0x9E, 102, 1}, -1},
      {"APC mini mk2", {0x90, 0, 127}, 0},
      {"APC mini mk2", {0x90, 4, 127}, 16},
      {"APC mini mk2", {0x90, 31, 127}, 31},
      {"APC mini mk2", {0x90, 32, 127}, -1},
  };
  for (const auto& c : table) {
    const auto& p = profile(c.profile);
    EXPECT_EQ(p.pad(c.msg), c.pad) << c.profile << " " << int(c.msg[1]);
  }
}

TEST(PadProfiles, MpkControls) {
  const auto& p = profile("MPK mini 3");
  // The two data bytes form a 14-bit value, low byte first, less 8192: 64 · 128 - 8192 = 0 is the
  // centre.
  EXPECT_EQ(p.bend({0xE0, 0, 64}), 0);
  EXPECT_EQ(p.bend({0xE0, 0, 0}), -8192);
  EXPECT_EQ(p.bend({0xE1, 0, 0}), std::nullopt);
  EXPECT_EQ(p.pad2({0xB9, 24, 1}), 0);
  EXPECT_EQ(p.pad2({0xB9, 16, 1}), 8);
  EXPECT_EQ(p.pad2({0xB9, 32, 1}), -1);
  EXPECT_EQ(p.key({0x90, 61, 1}), 61);
  EXPECT_EQ(p.key({0x91, 61, 1}), std::nullopt);
  EXPECT_EQ(p.knob({0xB0, 1, 5}), 0);
  EXPECT_EQ(p.knob({0xB0, 9, 5}), -1);
  // Controller 9 is no knob but the shift control. Its raw value is returned, and the threshold is
  // applied later by the runtime.
  EXPECT_EQ(p.shift({0xB0, 9, 70}), 70);
  EXPECT_EQ(p.quantize({0xB0, 10, 70}), 70);
  EXPECT_FALSE(p.leds);
  EXPECT_FALSE(p.color);
}

TEST(PadProfiles, PortMatchers) {
  const auto& apc = profile("APC mini mk2");
  EXPECT_TRUE(apc.input("APC mini mk2 Control"));
  EXPECT_FALSE(apc.input("APC mini mk2 Notes"));
  // The Notes port is refused in any of these spellings, though the other names are matched with
  // their case.
  EXPECT_FALSE(apc.input("APC mini mk2 NOTES"));
  EXPECT_FALSE(apc.leds("APC mini mk2 notes"));
  EXPECT_TRUE(profile("Launchpad Mini MK3").input("Launchpad Mini MK3 LPMiniMK3 MIDI In"));
  EXPECT_FALSE(profile("SMC-PAD Pocket").input("smc-pad pocket-master"));
  EXPECT_EQ(apc.shift({0x95, 122, 90}), 90);
  // A note-off counts as 0 whatever its velocity, so a release velocity of 90 cannot hold shift
  // down.
  EXPECT_EQ(apc.shift({0x80, 122, 90}), 0);
  EXPECT_EQ(apc.shift({0xB0, 122, 90}), std::nullopt);
  EXPECT_EQ(apc.knobFn({0xB0, 56, 9}), 8);
  EXPECT_EQ(apc.knobFn({0xB0, 57, 9}), std::nullopt);
  const auto& jp = profile("JP-Mini");
  EXPECT_EQ(jp.button({0xB0, 22, 64}), (std::pair<std::string, bool>{"play", true}));
  // 64 is the lowest value that counts as pressed, so 63 is a release.
  EXPECT_EQ(jp.button({0xB0, 24, 63}), (std::pair<std::string, bool>{"rec", false}));
  EXPECT_EQ(jp.button({0xB1, 22, 64}), std::nullopt);
  EXPECT_TRUE(profile("SMC-PAD Pocket").ack({0xF0, 0x00, 0x32, 0x01, 0x08, 0xF7}));
  EXPECT_FALSE(profile("SMC-PAD Pocket").ack({0xF0, 0x00, 0x32, 0x01}));
}

TEST(PadProfiles, GridColours) {
  // Pad 16 is note 15, and each colour is halved to fit seven bits: 255, 128, 3 become 127, 64, 1.
  EXPECT_EQ(profile("Launchpad Mini MK3").color(16, {255, 128, 3}, {}),
            (B{0xF0, 0x00, 0x20, 0x29, 0x02, 0x0D, 0x03, 0x03, 15, 127, 64, 1, 0xF7}));
  // Here each colour keeps eight bits as a high bit and a low seven: 128 is 1, 0 and 3 is 0, 3.
  EXPECT_EQ(profile("APC mini mk2").color(31, {255, 128, 3}, {}),
            (B{0xF0, 0x47, 0x7F, 0x4F, 0x24, 0x00, 0x08, 31, 31, 1, 127, 1, 0, 0, 3, 0xF7}));
}

}  // namespace
}  // namespace marovek::bridge::test
