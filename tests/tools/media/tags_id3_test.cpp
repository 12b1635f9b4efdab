/*
 * Builds ID3v2 tags byte by byte and checks what Tags::read makes of them: key, tempo and raw
 * object frames. The cases cover size and flag rules that differ between versions 2.2, 2.3 and
 * 2.4, where the frame walk stops, and how text becomes UTF-8. Tests that need only the result go
 * through readMp3; the large-tag test opens the TagFile itself to count bytes read, and the last
 * test calls the static byte routines directly.
 */
#include <gtest/gtest.h>

#include "tests/tools/media/MediaBytes.h"
#include "tools/media/TagFile.h"
#include "tools/media/Tags.h"

namespace marovek {
namespace {

using test::B;
using test::bytes;
using test::geob;
using test::id3Frame;
using test::id3Tag;
using test::textFrame;

Tags readMp3(const Bytes& file) {
  test::TempDir dir;
  return Tags::read(dir.write("t.mp3", file));
}

TEST(TagsId3, UndoesUnsynchronisationPerVersion) {
  // Undoing unsynchronisation drops the 0x00 after 0xFF, so FF 00 E0 or FF E0 in the result tells
  // whether it ran.
  Bytes object = {0xFF, 0x00, 0xE0};
  struct Case {
    const char* name;
    int version;
    int tagFlags;
    int frameFormat;
    Bytes want;
  } cases[] = {
      {"2.3 whole tag", 3, 0x80, 0, {0xFF, 0xE0}},
      {"2.4 tag flag alone does nothing", 4, 0x80, 0, {0xFF, 0x00, 0xE0}},
      {"2.4 frame flag", 4, 0, 0x02, {0xFF, 0xE0}},
      {"2.4 frame flag with data length indicator", 4, 0, 0x03, {0xFF, 0xE0}},
  };
  for (const auto& c : cases) {
    Bytes content = geob(bytes("Serato Markers2"), object);
    // Frame flag 0x01 puts four length bytes ahead of the content; unless the reader skips them,
    // the GEOB strings are parsed from the wrong place.
    if (c.frameFormat & 0x01) content.insert(content.begin(), {0, 0, 0, 30});
    Bytes frame = id3Frame(c.version, "GEOB", content, c.frameFormat);
    if (c.version == 3) {
      // Whole-tag unsynchronisation is applied after the frame sizes were written.
      frame = id3Frame(3, "GEOB", geob(bytes("Serato Markers2"), {0xFF, 0xE0}));
      // Goes between FF and E0, giving FF 00 E0 while the frame header still counts two object
      // bytes. The reader has to undo the whole tag before it applies frame sizes, or the object
      // would come out as FF 00.
      frame.insert(frame.end() - 1, 0x00);
    }
    Tags t = readMp3(id3Tag(c.version, c.tagFlags, frame));
    ASSERT_EQ(t.raw.size(), 1u) << c.name;
    EXPECT_EQ(t.raw[0].data, c.want) << c.name;
    EXPECT_EQ(t.raw[0].desc, "Serato Markers2") << c.name;
  }
}

TEST(TagsId3, ExtendedHeaderSizeDependsOnVersion) {
  Bytes frame = id3Frame(3, "TKEY", textFrame("Am"));
  // 2.3: a size of 6 not counting its own four bytes, so frames start at 10.
  Bytes v3 = B().be(6, 4).raw(Bytes(6, 0)).raw(frame);
  EXPECT_EQ(readMp3(id3Tag(3, 0x40, v3)).key, "Am");
  // 2.4: a synchsafe size of 6 counting itself.
  Bytes frame4 = id3Frame(4, "TKEY", textFrame("Am"));
  // Four size bytes and two more make 6, so the first frame starts at offset 6 here, not at 10.
  Bytes v4 = B().sync(6).u8(1).u8(0).raw(frame4);
  EXPECT_EQ(readMp3(id3Tag(4, 0x40, v4)).key, "Am");
  // Version 2 ignores the flag.
  EXPECT_EQ(readMp3(id3Tag(2, 0x40, id3Frame(2, "TKE", textFrame("C")))).key, "C");
}

TEST(TagsId3, FrameWalkStopsAtTheEndOfUsableFrames) {
  Bytes key = id3Frame(3, "TKEY", textFrame("Am"));
  Bytes bpm = id3Frame(3, "TBPM", textFrame("126"));
  struct Case {
    const char* name;
    Bytes body;
    std::optional<std::string> key;
    std::optional<double> bpm;
  } cases[] = {
      {"padding after frames", B().raw(key).raw(Bytes(40, 0)), "Am", {}},
      {"lower-case id stops the walk",
       B().raw(id3Frame(3, "TkEY", textFrame("C"))).raw(bpm),
       {},
       {}},
      {"zero-size frame stops", B().raw(id3Frame(3, "TXXX", {})).raw(key), {}, {}},
      {"frame reaching the end exactly is read", bpm, {}, 126.0},
  };
  for (const auto& c : cases) {
    Tags t = readMp3(id3Tag(3, 0, c.body));
    EXPECT_EQ(t.key, c.key) << c.name;
    EXPECT_EQ(t.bpm, c.bpm) << c.name;
  }
  // A frame one byte longer than the body: the tag says 1 byte less than the frame needs.
  Bytes tag = id3Tag(3, 0, bpm);
  // Byte 9 is the lowest of the header's four size bytes, seven bits each; a body under 128 bytes
  // has its whole size there.
  tag[9] -= 1;
  EXPECT_FALSE(readMp3(tag).bpm);
}

TEST(TagsId3, TempoAndKeyFrames) {
  // The octal escapes are written with three digits so that the digit after each stays a
  // character; the explicit length 8 keeps the zero bytes.
  Bytes utf16Bpm = B().u8(1).u8(0xFF).u8(0xFE).s(std::string_view("1\0002\0006\0\0\0", 8));
  struct Case {
    const char* name;
    // Order matters. A tempo that does not parse leaves room for a later TBPM frame, so "fast"
    // then "126" gives 126, but the first TKEY settles the key even when its text is empty.
    std::vector<Bytes> frames;
    std::optional<double> bpm;
    std::optional<std::string> key;
  } cases[] = {
      {"letters then digits",
       {id3Frame(3, "TBPM", textFrame("fast")), id3Frame(3, "TBPM", textFrame("126"))},
       126.0,
       {}},
      {"utf-16 with terminator", {id3Frame(3, "TBPM", utf16Bpm)}, 126.0, {}},
      {"unit word", {id3Frame(3, "TBPM", textFrame("126 BPM"))}, {}, {}},
      {"padded with spaces and nul", {id3Frame(3, "TBPM", B().u8(0).s(" 98.5 ").u8(0))}, 98.5, {}},
      {"empty key wins",
       {id3Frame(3, "TKEY", B().u8(0).u8(0)), id3Frame(3, "TKEY", textFrame("Am"))},
       {},
       ""},
      {"key keeps spaces", {id3Frame(3, "TKEY", textFrame(" 8A "))}, {}, " 8A "},
      {"utf-8 key", {id3Frame(3, "TKEY", textFrame("F\xE2\x99\xAF", 3))}, {}, "F\xE2\x99\xAF"},
      {"latin-1 key", {id3Frame(3, "TKEY", textFrame("\xE9"))}, {}, "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    B body;
    for (const auto& f : c.frames) body.raw(f);
    Tags t = readMp3(id3Tag(3, 0, body));
    EXPECT_EQ(t.bpm, c.bpm) << c.name;
    EXPECT_EQ(t.key, c.key) << c.name;
  }
}

TEST(TagsId3, ObjectFrames) {
  // Encoding 1: the MIME type ends at one 0x00, the other strings at aligned 0x00 0x00 pairs.
  Bytes desc16 = B().u8(0xFF).u8(0xFE).s(std::string_view("M\0k\0", 4));
  // The file name's bytes are FF FE 66 00, then the terminator 00 00. A search at every offset
  // would match at 3, half of it the high byte of "f", and shift everything after; in steps of two
  // it matches at 4.
  Bytes content = B().u8(1)
                      .s("m")
                      .u8(0)
                      .u8(0xFF)
                      .u8(0xFE)
                      .s(std::string_view("f\0", 2))
                      .u8(0)
                      .u8(0)
                      .raw(desc16)
                      .u8(0)
                      .u8(0)
                      .s("DATA");
  Tags t = readMp3(id3Tag(3, 0, id3Frame(3, "GEOB", content)));
  ASSERT_EQ(t.raw.size(), 1u);
  EXPECT_EQ(t.raw[0].id, "GEOB");
  EXPECT_EQ(t.raw[0].desc, "Mk");
  EXPECT_EQ(t.raw[0].data, bytes("DATA"));

  // Version 2.2 "GEO" has the same layout.
  t = readMp3(id3Tag(2, 0, id3Frame(2, "GEO", geob(bytes("Serato Markers2"), bytes("x")))));
  ASSERT_EQ(t.raw.size(), 1u);
  EXPECT_EQ(t.raw[0].id, "GEO");
  EXPECT_EQ(t.raw[0].data, bytes("x"));

  // Strings that use up the frame still give a raw tag, with empty data.
  t = readMp3(id3Tag(3, 0, id3Frame(3, "GEOB", B().u8(0).s("mime"))));
  ASSERT_EQ(t.raw.size(), 1u);
  EXPECT_TRUE(t.raw[0].data.empty());
}

TEST(TagsId3, TagLongerThanTheFileKeepsFramesPresent) {
  Bytes body =
      B().raw(id3Frame(3, "TKEY", textFrame("Am"))).raw(id3Frame(3, "TBPM", textFrame("99")));
  Bytes tag = id3Tag(3, 0, body);
  // Byte 8 counts in units of 128, so 0x7F adds 127 * 128 = 16256 bytes to the announced size.
  tag[8] = 0x7F;  // announce about 2 MB more than there is
  Tags t = readMp3(tag);
  EXPECT_EQ(t.key, "Am");
  EXPECT_EQ(t.bpm, 99.0);
}

TEST(TagsId3, LargeTagIsWalkedWithoutReadingPictures) {
  // The wanted frames come after the picture, so the walk has to jump by the frame size. In 2.4
  // that size is synchsafe; read as a plain number, a size this large would land far past the next
  // frame.
  Bytes picture(2 * 1024 * 1024, 0xAB);
  Bytes body =
      B().raw(id3Frame(4, "APIC", B().u8(0).s("image/jpeg").u8(0).u8(3).u8(0).raw(picture)))
          .raw(id3Frame(4, "GEOB", geob(bytes("Serato BeatGrid"), bytes("grid"))))
          .raw(id3Frame(4, "TBPM", textFrame("128")))
          .raw(Bytes(64, 0));
  test::TempDir dir;
  std::string path = dir.write("big.mp3", id3Tag(4, 0, body));
  TagFile file(path);
  Tags t = Tags::read(file);
  ASSERT_EQ(t.raw.size(), 1u);
  EXPECT_EQ(t.raw[0].data, bytes("grid"));
  EXPECT_EQ(t.bpm, 128.0);
  // Far below the picture's 2 MiB, so its bytes cannot have been read on the way.
  EXPECT_LT(file.bytesRead(), 4096u);
}

TEST(TagsId3, ByteRoutines) {
  struct UnsyncCase {
    Bytes in, out;
  } unsyncs[] = {
      {{0xFF, 0x00, 0x00}, {0xFF, 0x00}},
      {{0xFF, 0x00, 0xFF, 0x00}, {0xFF, 0xFF}},
      {{0x00, 0xFF}, {0x00, 0xFF}},
      {{}, {}},
  };
  for (const auto& c : unsyncs) EXPECT_EQ(Tags::unsync(c.in), c.out);

  EXPECT_EQ(Tags::synchsafe({0x00, 0x00, 0x02, 0x01}, 0), 257u);
  // The top bit of each byte is used whole.
  EXPECT_EQ(Tags::synchsafe({0x00, 0x00, 0x00, 0x80}, 0), 128u);

  // From 2 the wide pairs are (b 0), (0 c), (0 0): the zeros at 3 and 4 fall in different pairs,
  // and the result's second part, 8, is the position after the terminator.
  Bytes s = {'a', 0, 'b', 0, 0, 'c', 0, 0};
  EXPECT_EQ(Tags::cstr(s, 0, false), std::pair(Bytes{'a'}, size_t{2}));
  EXPECT_EQ(Tags::cstr(s, 2, true), std::pair(Bytes{'b', 0, 0, 'c'}, size_t{8}));
  // A straddling 0x00 0x00 does not end a wide string.
  EXPECT_EQ(Tags::cstr({'x', 0, 0, 'y'}, 0, true), std::pair(Bytes{'x', 0, 0, 'y'}, size_t{4}));
  EXPECT_EQ(Tags::cstr(s, 8, false), std::pair(Bytes{}, size_t{8}));

  EXPECT_EQ(Tags::text(2, {0x00, 'A', 0x26, 0x6F}), "A\xE2\x99\xAF");
  EXPECT_EQ(Tags::text(1, {0xFE, 0xFF, 0x00, 'A'}), "A");
  EXPECT_EQ(Tags::text(1, {0xFF, 0xFE, 'A', 0x00}), "A");
  // Half a UTF-16 unit at the end makes the whole text empty, while a cut UTF-8 sequence below
  // costs only one replacement character.
  EXPECT_EQ(Tags::text(1, {0xFF, 0xFE, 'A'}), "");
  EXPECT_EQ(Tags::text(3, {'a', 0xC3}), "a\xEF\xBF\xBD");
  EXPECT_EQ(Tags::text(7, {0xE9}), "\xC3\xA9");
}

}  // namespace
}  // namespace marovek
