/*
 * Writes hand-built byte strings to files and checks the lead in seconds that mp3LeadSeconds reads
 * from each. frame() lays out one MP3 frame, lame() makes what follows its tag word and id3()
 * makes a header to put in front; the cases join these pieces with filler. A found lead is one
 * frame of samples, plus the encoder delay and 529 when a known encoder name follows the tag,
 * divided by the sample rate. Files with no usable tag give 0.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/fixtures/media/dsp_signals.h"
#include "tools/media/Mp3Lead.h"

namespace marovek {
namespace {

using FileBytes = std::string;

// A frame header, 32 bytes of side information and the tag word, padded to a frame's worth.
FileBytes frame(const FileBytes& header, const FileBytes& tag, const FileBytes& after = std::string(8, '\0')) {
  FileBytes f = header + std::string(32, '\0') + tag + after;
  // 144 * 128000 / 44100 is 417.9, so an unpadded 128 kbit/s frame takes 417 bytes; max keeps
  // longer contents from being cut.
  f.resize(std::max<std::size_t>(f.size(), 417), '\0');
  return f;
}

const FileBytes MPEG1_44K = "\xFF\xFB\x90\x64";  // MPEG-1 layer III, 128 kbit/s, 44.1 kHz
const FileBytes MPEG2_22K = "\xFF\xF3\x90\x64";  // MPEG-2, 22.05 kHz
const FileBytes MPEG1_48K = "\xFF\xFB\x94\x64";  // MPEG-1, 48 kHz
// 0xEB keeps the sync bits set but has version bits 01, the reserved value.
const FileBytes RESERVED_VERSION = "\xFF\xEB\x90\x64";
const FileBytes FALSE_SYNC = "\xFF\xFB\x9C\x64";  // sample-rate index 3

// An ID3v2.4 header whose syncsafe size is `size`, with or without the footer flag.
FileBytes id3(int size, bool footer) {
  FileBytes h = "ID3\x04";
  h += '\0';
  h += char(footer ? 0x10 : 0);
  // Seven bits a byte, high part first: 50 gives 0, 0, 0, 50 and 300 would give 0, 0, 2, 44.
  h += char(size >> 21 & 0x7F);
  h += char(size >> 14 & 0x7F);
  h += char(size >> 7 & 0x7F);
  h += char(size & 0x7F);
  return h;
}

// The LAME extension with the given encoder delay, after Xing fields of the given flags.
FileBytes lame(uint8_t flags, int delay, const FileBytes& name = "LAME3.100") {
  FileBytes b = FileBytes("\0\0\0", 3) + char(flags);
  if (flags & 1) b += FileBytes(4, '\x01');
  if (flags & 2) b += FileBytes(4, '\x02');
  if (flags & 4) b += FileBytes(100, '\x03');
  if (flags & 8) b += FileBytes(4, '\x04');
  // Names must have nine characters: with the 12 filler bytes they put the delay 21 bytes after
  // the name's start.
  b += name + FileBytes(12, '\x55');
  // Twelve bits, the upper eight first: 576 is 0x240 and gives 0x24, 0x00; 1105 is 0x451 and gives
  // 0x45, 0x10.
  b += char(delay >> 4);
  b += char((delay & 0xF) << 4);
  b += FileBytes(20, '\0');
  return b;
}

TEST(Mp3Lead, FollowsTheFirstFrameAndItsTag) {
  struct Case {
    const char* name;
    const char* file;
    FileBytes bytes;
    double lead;
  };
  const FileBytes info = frame(MPEG1_44K, "Info");
  // The real frame starts 24 bytes in, yet 0 is expected: the search ends at the first sync, even
  // a false one.
  const FileBytes falseThenInfo = FileBytes(FALSE_SYNC) + FileBytes(20, '\0') + info;
  const std::vector<Case> cases = {
      {"Info frame without priming", "a.mp3", info, 1152.0 / 44100},
      {"upper-case extension", "B.MP3", info, 1152.0 / 44100},
      {"not an mp3 name", "c.mp3.wav", info, 0},
      {"Xing frame", "d.mp3", frame(MPEG1_44K, "Xing"), 1152.0 / 44100},
      {"no Xing or Info", "e.mp3", frame(MPEG1_44K, "Data"), 0},
      {"first sync is false", "f.mp3", falseThenInfo, 0},
      {"MPEG-2 half rate", "g.mp3", frame(MPEG2_22K, "Info"), 576.0 / 22050},
      {"48 kHz", "h.mp3", frame(MPEG1_48K, "Info"), 1152.0 / 48000},
      {"reserved version", "i.mp3", frame(RESERVED_VERSION, "Info"), 0},
      {"header cut short", "j.mp3", FileBytes("\0\0\xFF\xFB\x90", 5), 0},
      {"empty file", "k.mp3", "", 0},
      {"garbage before the frame", "l.mp3", FileBytes(300, '\x11') + info, 1152.0 / 44100},
      {"LAME delay", "m.mp3", frame(MPEG1_44K, "Info", lame(0, 576)), (1152.0 + 576 + 529) / 44100},
      {"LAME delay after every Xing field", "n.mp3", frame(MPEG1_44K, "Xing", lame(0x0F, 1105)),
       (1152.0 + 1105 + 529) / 44100},
      {"muxer-written LAME tag", "o.mp3", frame(MPEG1_44K, "Info", lame(1, 576, "Lavc59.37")),
       (1152.0 + 576 + 529) / 44100},
      {"unknown encoder name", "p.mp3", frame(MPEG1_44K, "Info", lame(0, 576, "XYZW1.000")),
       1152.0 / 44100},
      {"ID3 tag skipped", "q.mp3", id3(50, false) + FileBytes(50, '\xFF') + info, 1152.0 / 44100},
      // With the footer flag the search starts 10 bytes later, past the false sync.
      {"ID3 footer", "r.mp3",
       id3(50, true) + FileBytes(50, '\0') + FileBytes(FALSE_SYNC) + FileBytes(6, '\0') + info, 1152.0 / 44100},
      {"ID3 without footer meets the false sync", "s.mp3",
       id3(50, false) + FileBytes(50, '\0') + FileBytes(FALSE_SYNC) + FileBytes(6, '\0') + info, 0},
  };
  test::DspFolder dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // they are read.
    std::ofstream(dir / c.file, std::ios::binary) << c.bytes;
    EXPECT_NEAR(mp3LeadSeconds(dir / c.file), c.lead, 1e-12);
  }
  EXPECT_EQ(mp3LeadSeconds(dir / "missing.mp3"), 0);
}

}  // namespace
}  // namespace marovek
