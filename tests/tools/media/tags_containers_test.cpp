/*
 * Writes small media files to a temporary directory and checks the tempo, key and raw Serato tags
 * that Tags::read finds in them. The container is recognised from the file's bytes, as the files
 * made by readBytes all have the same name without an extension. Most tests are tables that vary
 * one detail of the ID3, FLAC, RIFF, AIFF or MP4 structure, many with sizes or counts that do not
 * fit the data. The last two tests call TagFile and the text decoders of Tags directly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/tools/media/MediaBytes.h"
#include "tools/media/TagFile.h"
#include "tools/media/Tags.h"

namespace marovek {
namespace {

using test::atom;
using test::B;
using test::bytes;
using test::flacBlock;
using test::freeform;
using test::id3Frame;
using test::id3Tag;
using test::mp4Data;
using test::mp4File;
using test::textFrame;
using test::vorbisBlock;

// The directory object has to live until the read is done; as a local it is destroyed only after
// the return value has been built.
Tags readBytes(const Bytes& file) {
  test::TempDir dir;
  return Tags::read(dir.write("f", file));
}

Bytes id3Key(const char* key) { return id3Tag(3, 0, id3Frame(3, "TKEY", textFrame(key))); }

// AIFF stores its sizes big-endian and WAVE little-endian. The size of the whole form stays 0, so
// a reader that relied on it would find no chunks.
Bytes riff(bool big, const std::vector<std::pair<std::string, Bytes>>& chunks) {
  B f;
  f.s(big ? "FORM" : "RIFF");
  big ? f.be(0, 4) : f.le(0, 4);
  f.s(big ? "AIFF" : "WAVE");
  for (const auto& [id, data] : chunks) {
    f.s(id);
    big ? f.be(data.size(), 4) : f.le(data.size(), 4);
    f.raw(data);
    // The pad byte is not part of the chunk size. After a 3-byte chunk a reader must step over 4
    // bytes, or it reads the next id one byte off.
    if (data.size() & 1) f.u8(0);
  }
  return f;
}

TEST(TagsRead, NothingToReadGivesEmptyTags) {
  test::TempDir dir;
  EXPECT_EQ(Tags::read(dir.path() + "/missing.mp3"), Tags{});
  EXPECT_EQ(Tags::read(dir.path()), Tags{});
  EXPECT_EQ(Tags::read(dir.write("empty", {})), Tags{});
  EXPECT_EQ(Tags::read(dir.write("noise", bytes("just some bytes here"))), Tags{});
  // A FIFO with no writer would block a plain open or read for ever.
  std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // If the reader waited for a writer, the test would hang here rather than fail.
  EXPECT_EQ(Tags::read(fifo), Tags{});
  EXPECT_EQ(readBytes(B().be(0, 4).s("ftyp").s("abc")), Tags{});  // 11 bytes: not MP4
}

TEST(TagsRead, ContainersAreSniffed) {
  Bytes vorbis = vorbisBlock({"BPM=120", "SERATO_MARKERS_V2=AQE="});
  Bytes flacBody = B().raw(flacBlock(0, Bytes(34, 0), false)).raw(flacBlock(4, vorbis, true));
  Bytes id3 = id3Tag(3, 0, id3Frame(3, "GEOB", test::geob(bytes("Serato Markers2"), bytes("id3"))));
  struct Case {
    const char* name;
    Bytes file;
    std::optional<double> bpm;
    std::optional<std::string> key;
    std::vector<std::string> rawIds;
  } cases[] = {
      {"flac", B().s("fLaC").raw(flacBody), 120.0, {}, {"SERATO_MARKERS_V2"}},
      {"id3 before flac",
       B().raw(id3).s("fLaC").raw(flacBody),
       120.0,
       {},
       {"GEOB", "SERATO_MARKERS_V2"}},
      {"wav with odd chunk before id3",
       riff(false, {{"fmt ", Bytes(3, 1)}, {"id3 ", id3Key("Am")}}),
       {},
       "Am",
       {}},
      {"aiff with capital ID3 chunk",
       riff(true, {{"COMM", Bytes(18, 0)}, {"ID3 ", id3Key("5A")}}),
       {},
       "5A",
       {}},
      {"only the first id3 chunk",
       riff(false, {{"id3 ", id3Key("A")}, {"id3 ", id3Key("B")}}),
       {},
       "A",
       {}},
      {"mp4", mp4File(atom("tmpo", mp4Data(21, {0x00, 0x7E}))), 126.0, {}, {}},
      {"9-byte id3 file is parsed, nothing behind it",
       B().s("ID3").u8(3).raw(Bytes(5, 0)),
       {},
       {},
       {}},
  };
  // The order of the raw ids matters: for an ID3 tag in front of FLAC both sources are read, and
  // the ID3 frame comes first.
  for (const auto& c : cases) {
    Tags t = readBytes(c.file);
    EXPECT_EQ(t.bpm, c.bpm) << c.name;
    EXPECT_EQ(t.key, c.key) << c.name;
    std::vector<std::string> ids;
    for (const auto& r : t.raw) ids.push_back(r.id);
    EXPECT_EQ(ids, c.rawIds) << c.name;
  }
}

TEST(TagsRead, ChunkWalkEndsQuietly) {
  // Seven bytes remain after the form header, one short of the eight in a chunk header.
  Bytes shortWav = B().s("RIFF").le(8, 4).s("WAVE").s("abcdefg");  // 19 bytes
  EXPECT_EQ(readBytes(shortWav), Tags{});
  // A chunk whose size runs far past the end of the file.
  Bytes cut = B().s("RIFF").le(0, 4).s("WAVE").s("data").le(0xFFFFFFF0u, 4).raw(Bytes(8, 0));
  EXPECT_EQ(readBytes(cut), Tags{});
  Bytes header = B().s("FORM").be(0, 4).s("AIFF").s("ID3 ").be(3, 2);  // header cut short
  EXPECT_EQ(readBytes(header), Tags{});
}

TEST(TagsRead, Mp4AtomWalk) {
  Bytes tmpo = atom("tmpo", mp4Data(21, {0x00, 0x7E}));
  Bytes ilst = atom("ilst", tmpo);
  Bytes ftyp = atom("ftyp", B().s("M4A ").be(0, 4));
  // A 32-bit size of 1 means that the real size follows in 8 bytes. It counts the 16-byte header
  // too, so 5 bytes of content give 21.
  Bytes big = B().be(1, 4).s("mdat").be(16 + 5, 8).raw(Bytes(5, 0));
  struct Case {
    const char* name;
    Bytes file;
    std::optional<double> bpm;
  } cases[] = {
      {"ilst right inside moov", B().raw(ftyp).raw(atom("moov", ilst)), 126.0},
      {"ilst in a top-level meta", B().raw(ftyp).raw(atom("meta", B().be(0, 4).raw(ilst))), 126.0},
      {"64-bit media atom stepped over", B().raw(ftyp).raw(big).raw(atom("moov", ilst)), 126.0},
      {"64-bit size 0 runs to the end",
       B().raw(ftyp).be(1, 4).s("mdat").be(0, 8).raw(atom("moov", ilst)),
       {}},
      {"size field 5 ends the level", B().raw(ftyp).be(5, 4).s("junk").raw(atom("moov", ilst)), {}},
      {"atom past its parent", B().raw(ftyp).be(64, 4).s("moov").raw(ilst), {}},
      {"tempo 0", mp4File(atom("tmpo", mp4Data(21, {0, 0}))), 0.0},
      {"second data atom wins",
       mp4File(atom("tmpo", B().raw(mp4Data(21, {0, 1})).raw(mp4Data(21, {0, 2})))), 2.0},
      {"bad sub-atom voids the item",
       mp4File(atom("tmpo", B().raw(mp4Data(21, {0, 1})).be(4, 4).s("name"))),
       {}},
  };
  // A 64-bit size of 0 makes the media atom swallow the moov behind it, so no tempo is found.
  // Sizes 5 and 4 are smaller than an atom header and end the walk, as stepping on by them would
  // land inside that header. A stored tempo of 0 is reported as 0, not as missing.
  for (const auto& c : cases) EXPECT_EQ(readBytes(c.file).bpm, c.bpm) << c.name;
}

TEST(TagsRead, Mp4FreeformItems) {
  std::string text = "AQFD\nVUUA\nAAAA";
  struct Case {
    const char* name;
    Bytes item;
    std::optional<std::string> key;
    std::vector<RawTag> raw;
  } cases[] = {
      {"initialkey any case",
       freeform("com.apple.iTunes", "InitialKey", mp4Data(1, bytes("Am"))),
       "Am",
       {}},
      {"initialkey not text", freeform("x", "initialkey", mp4Data(0, bytes("Am"))), {}, {}},
      {"serato text is base64",
       freeform("com.serato.dj", "markersv2", mp4Data(1, bytes(text))),
       {},
       {{"----:com.serato.dj:markersv2", "", Tags::b64(text)}}},
      {"serato binary kept",
       freeform("com.serato.dj", "beatgrid", mp4Data(0, {0x01, 0x00})),
       {},
       {{"----:com.serato.dj:beatgrid", "", {0x01, 0x00}}}},
      {"other mean ignored", freeform("com.other", "markersv2", mp4Data(1, bytes(text))), {}, {}},
  };
  // Type 1 marks a value as text and type 0 as binary. Serato text is decoded from base64, line
  // breaks and all, while binary bytes are kept as they are; a key is taken from text only.
  for (const auto& c : cases) {
    Tags t = readBytes(mp4File(c.item));
    EXPECT_EQ(t.key, c.key) << c.name;
    EXPECT_EQ(t.raw, c.raw) << c.name;
  }
}

TEST(TagsRead, DeeplyNestedAtomsDoNotExhaustTheStack) {
  Bytes inner = atom("ilst", atom("tmpo", mp4Data(21, {0, 99})));
  const size_t levels = 100000;
  B file;
  file.raw(atom("ftyp", B().s("M4A ").be(0, 4)));
  // The headers are written from the outermost in. Each size covers the i headers of 8 bytes from
  // this one inward plus the innermost atom, so every level is valid by itself and only the depth
  // is unusual.
  for (size_t i = levels; i > 0; --i) file.be(inner.size() + 8 * i, 4).s("moov");
  file.raw(inner);
  // The walk gives up at some depth instead of following all 100000 levels, so the tempo at the
  // bottom is not found.
  EXPECT_FALSE(readBytes(file).bpm);
  // The usual depth is read.
  EXPECT_EQ(readBytes(mp4File(atom("tmpo", mp4Data(21, {0, 99})))).bpm, 99.0);
}

TEST(TagsRead, VorbisComments) {
  struct Case {
    const char* name;
    Bytes block;
    std::optional<double> bpm;
    std::optional<std::string> key;
    size_t raws;
  } cases[] = {
      {"lower-case bpm", vorbisBlock({"bpm=120.5"}), 120.5, {}, 0},
      {"trailing space trimmed", vorbisBlock({"TEMPO=99 "}), 99.0, {}, 0},
      {"trailing line break is no number", vorbisBlock({"BPM=99\n", "BPM=100"}), 100.0, {}, 0},
      {"key untrimmed", vorbisBlock({"KEY= Am"}), {}, " Am", 0},
      {"no equals sign", vorbisBlock({"INITIALKEY"}), {}, {}, 0},
      {"value keeps further equals", vorbisBlock({"SERATO_X=AQ==QQ=="}), {}, {}, 1},
      {"count larger than the comments", vorbisBlock({"A=1", "KEY=C", "B=2"}, 5), {}, "C", 0},
      {"huge count", vorbisBlock({"KEY=D"}, 0xFFFFFFFF), {}, "D", 0},
      {"zero count", vorbisBlock({"KEY=D"}, 0), {}, {}, 0},
      {"vendor past the block", B().le(1000, 4).le(1, 4), {}, {}, 0},
  };
  // A comment count is only an upper limit: 5 announced with 3 present still gives the key, while
  // 0 gives nothing even though a comment follows. A tempo that is no number leaves the field
  // open, so "BPM=99\n" lets the next comment set 100.
  for (const auto& c : cases) {
    Tags t = readBytes(B().s("fLaC").raw(flacBlock(4, c.block, true)));
    EXPECT_EQ(t.bpm, c.bpm) << c.name;
    EXPECT_EQ(t.key, c.key) << c.name;
    EXPECT_EQ(t.raw.size(), c.raws) << c.name;
  }
  // Without a last-block flag the walk ends where headers stop.
  Tags t = readBytes(B().s("fLaC")
                         .raw(flacBlock(4, vorbisBlock({"KEY=E"}), false))
                         .raw(flacBlock(1, {0, 0}, false)));
  EXPECT_EQ(t.key, "E");
}

TEST(TagsRead, SizesFromTheFileAreBoundedByTheFile) {
  test::TempDir dir;
  std::string path = dir.write("small", bytes("0123456789"));
  TagFile file(path);
  ASSERT_TRUE(file.isOpen());
  file.seek(4);
  // Ten bytes are in the file and reading starts at 4, so six come back however many are asked
  // for.
  EXPECT_EQ(file.read(uint64_t{1} << 60), bytes("456789"));
  file.seek(100);
  EXPECT_EQ(file.read(10), Bytes{});
  // A Vorbis block of 16 MB announced in a tiny file: only the bytes present are read.
  Tags t = readBytes(B().s("fLaC").u8(0x84).be(0xFFFFFF, 3).raw(vorbisBlock({"KEY=F"})));
  EXPECT_EQ(t.key, "F");
}

TEST(TagsRead, Base64AndTempoText) {
  struct B64 {
    std::string in;
    Bytes out;
  } b64s[] = {
      {"QUI=", bytes("AB")},
      {"QUI", bytes("AB")},
      {"Q U\nI", bytes("AB")},
      {"-_-_", {0xFB, 0xFF, 0xBF}},
      {"+/+/", {0xFB, 0xFF, 0xBF}},
      {"QQ==QUJD", bytes("A")},
      {"QQ", bytes("A")},
      {"", {}},
      {"Q", {}},
  };
  // Both alphabets are accepted, white space is skipped and the first '=' ends the text, so
  // "QQ==QUJD" gives just "A". Two letters carry 12 bits, enough for one byte; a single one
  // carries 6 and gives none.
  for (const auto& c : b64s) EXPECT_EQ(Tags::b64(c.in), c.out) << c.in;

  struct Tempo {
    std::string text;
    std::optional<double> value;
  } tempos[] = {
      {"128", 128},
      {"128.50", 128.5},
      {"", {}},
      {" 128", {}},
      {std::string("120\0"
                   "99",
                   6),
       120},
      {"128,5", {}},
      {"1e2", 100},
      {"-3", -3},
      {"128 BPM", {}},
      // Read as numbers, but no tempo.
      {"nan", {}},
      {"inf", {}},
      {"-Infinity", {}},
      {"1e999", {}},
  };
  // The whole text up to a zero byte has to be a number, so a leading space, a decimal comma or a
  // unit behind it gives no value. There is no range check, as -3 passes, but the result must be
  // finite: "1e999" overflows and is refused.
  for (const auto& c : tempos) EXPECT_EQ(Tags::tempo(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace marovek
