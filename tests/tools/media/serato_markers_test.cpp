/*
 * Checks how Serato turns marker data into cues and loops. The helpers build the data from the
 * inside out: cue and loop lay out a payload, entry puts a type name and length before it, and
 * block joins entries behind two version bytes. The tests feed such blocks to parse directly, then
 * wrapped in base64 and titles to unwrap, and at last inside tags to markers, which has to choose
 * among several.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/tools/media/MediaBytes.h"
#include "tools/media/Serato.h"

namespace marovek {
namespace {

using test::B;
using test::bytes;

Bytes entry(std::string_view type, const Bytes& payload) {
  return B().s(type).u8(0).be(payload.size(), 4).raw(payload);
}

// The fields fill 12 bytes, and size then pads or cuts the payload. Twelve bytes are enough for a
// cue to be read; with 11 it is skipped.
Bytes cue(int index, uint32_t ms, int r, int g, int b, size_t size = 13) {
  Bytes p = B().u8(0).u8(index).be(ms, 4).u8(0).u8(r).u8(g).u8(b).be(0, 2);
  p.resize(size, 0);
  return entry("CUE", p);
}

Bytes loop(int index, uint32_t start, uint32_t end, const Bytes& name, size_t pad = 0) {
  // The name gets no terminator of its own, so with a pad of 0 it runs right up to the end of the
  // payload and the parser has to stop there.
  Bytes p = B().u8(0).u8(index).be(start, 4).be(end, 4).raw(Bytes(10, 0xFF)).raw(name);
  p.resize(p.size() + pad, 0);
  return entry("LOOP", p);
}

Bytes block(std::initializer_list<Bytes> entries) {
  B b;
  b.u8(1).u8(1);
  for (const auto& e : entries) b.raw(e);
  return b;
}

std::string base64(const Bytes& in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = uint32_t{in[i]} << 16 | (i + 1 < in.size() ? in[i + 1] << 8 : 0) |
                 (i + 2 < in.size() ? in[i + 2] : 0);
    // A last group of n bytes gives n + 1 letters and is filled up with '=': one byte becomes two
    // letters and "==", two bytes become three letters and "=".
    for (size_t k = 0; k < 4; ++k)
      out += k <= (in.size() - i) ? abc[(v >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

TEST(SeratoMarkers, ParsesCuesAndLoops) {
  std::vector<Loop> loops;
  // The unknown COLOR entry and the 11-byte cue are stepped over by their length, so the loop
  // behind them is still found. The position 0x80000001 must stay positive, which a signed 32-bit
  // value could not do.
  Bytes b = block({cue(0, 1500, 0, 128, 255), entry("COLOR", {0, 1, 2, 3}),
                   cue(3, 0x80000001u, 1, 2, 3, 12), loop(1, 100, 200, bytes("Drop")),
                   loop(2, 5, 6, {}, 0), cue(4, 1, 0, 0, 0, 11), loop(5, 1, 2, bytes("x"), 0)});
  auto cues = Serato::parse(b, loops);
  std::vector<Cue> wantCues = {{0, 1500, {0, 128, 255}}, {3, 0x80000001LL, {1, 2, 3}}};
  std::vector<Loop> wantLoops = {{1, 100, 200, "Drop"}, {2, 5, 6, ""}, {5, 1, 2, "x"}};
  EXPECT_EQ(cues, wantCues);
  EXPECT_EQ(loops, wantLoops);
}

TEST(SeratoMarkers, DamagedBlocksKeepWhatCameBefore) {
  Bytes good = cue(1, 10, 1, 1, 1);
  // The length says 1000 but 12 bytes follow. The parser takes what is there, and since that fills
  // a cue, the damaged entry counts as the second one.
  Bytes longLen = B().s("CUE").u8(0).be(1000, 4).raw(Bytes(12, 7));
  struct Case {
    const char* name;
    Bytes block;
    size_t cues;
  } cases[] = {
      {"length past the end", block({good, longLen}), 2},
      {"ends at an entry boundary", block({good}), 1},
      {"single 0x00 after the last entry", B().raw(block({good})).u8(0), 1},
      {"name without terminator", B().raw(block({good})).s("CUEXXXXXX"), 1},
      {"length field cut short", B().raw(block({good})).s("CUE").u8(0).u8(0), 1},
      {"empty name stops", B().raw(block({})).u8(0).raw(good), 0},
      {"shorter than 8 bytes", B().u8(1).u8(1).s("CUE").u8(0), 0},
      {"other types only", block({entry("BPMLOCK", {1}), entry("cue", Bytes(13, 0))}), 0},
  };
  for (const auto& c : cases) {
    std::vector<Loop> loops;
    EXPECT_EQ(Serato::parse(c.block, loops).size(), c.cues) << c.name;
  }
  // The invalid UTF-8 in a loop name becomes U+FFFD.
  std::vector<Loop> loops;
  // The name ends at the zero byte, so the 'c' behind it is dropped.
  Serato::parse(block({loop(0, 1, 2, {'a', 0xFF, 'b', 0, 'c'})}), loops);
  ASSERT_EQ(loops.size(), 1u);
  // The literal is split because 'b' is a hex digit and would otherwise be read as part of the
  // \xBD escape.
  EXPECT_EQ(loops[0].name,
            "a\xEF\xBF\xBD"
            "b");
}

TEST(SeratoMarkers, UnwrapsEveryContainerForm) {
  // 24 bytes: base64 without padding.
  Bytes inner = block({cue(2, 42, 9, 8, 7, 14)});
  std::string text = base64(inner);
  // Version 2, name 4, length 4 and payload 14 make 24 bytes, and 24 / 3 * 4 = 32 letters without
  // any '='.
  ASSERT_EQ(text.size(), 32u);
  std::string lined;
  for (size_t i = 0; i < text.size(); ++i) lined += text.substr(i, 1) + (i % 8 == 7 ? "\r\n" : "");
  Bytes preamble = B().s("application/octet-stream").u8(0).u8(0).s("Serato Markers2").u8(0);
  struct Case {
    const char* name;
    Bytes data;
    bool ok;
  } cases[] = {
      {"id3: version then base64 in lines with nul padding",
       B().u8(1).u8(1).s(lined).raw(Bytes(3, 0)), true},
      {"already decoded", inner, true},
      {"bare base64", bytes(text), true},
      {"mp4/vorbis: title, one byte, version, base64", B().raw(preamble).u8(1).u8(1).s(text), true},
      {"title then decoded block", B().s("Serato Markers2").u8(0).raw(inner), true},
      {"7 characters after cleaning", B().u8(1).u8(1).s("AQFDVUU"), false},
      {"byte outside the alphabet", B().s(text).s("*"), false},
      {"title at the very end", B().s("xxSerato Markers2"), false},
  };
  for (const auto& c : cases) {
    auto got = Serato::unwrap(c.data);
    if (!c.ok) {
      // A block of "0x01 0x01 + text" still comes back as is; it holds no cues.
      std::vector<Loop> loops;
      EXPECT_TRUE(!got || Serato::parse(*got, loops).empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    std::vector<Loop> loops;
    auto cues = Serato::parse(*got, loops);
    ASSERT_EQ(cues.size(), 1u) << c.name;
    EXPECT_EQ(cues[0], (Cue{2, 42, {9, 8, 7}})) << c.name;
  }
}

TEST(SeratoMarkers, FirstProductiveTagWins) {
  Bytes empty = block({entry("BPMLOCK", {0})});
  Bytes second = block({cue(1, 5, 0, 0, 0)});
  Bytes third = block({cue(2, 6, 0, 0, 0), loop(0, 1, 2, {})});
  Tags tags;
  tags.raw = {{"GEOB", "Serato Markers_", second},  // not a candidate
              {"GEOB", "Serato Markers2", empty},
              {"----:com.serato.dj:markersv2", "", second},
              {"SERATO_MARKERS_V2", "", third}};
  // The BPMLOCK block is well formed but yields nothing, so the search goes on. It ends at the
  // first tag with a result: the loop in the last tag is not merged in.
  auto [cues, loops] = Serato::markers(tags);
  ASSERT_EQ(cues.size(), 1u);
  EXPECT_EQ(cues[0].index, 1);
  EXPECT_TRUE(loops.empty());

  Tags none;
  none.raw = {{"GEOB", "Serato Markers2", empty}};
  auto [c2, l2] = Serato::markers(none);
  EXPECT_TRUE(c2.empty() && l2.empty());
  // The id matches in any case; the description only as written.
  Tags byId;
  byId.raw = {{"serato_markersv2", "", third}, {"GEOB", "serato markers2", second}};
  // Index 2 exists only in the first tag, so it proves that the lower-case id was matched. With no
  // cue at all, at(0) throws instead of reading past the end.
  EXPECT_EQ(Serato::markers(byId).first.at(0).index, 2);
}

}  // namespace
}  // namespace marovek
