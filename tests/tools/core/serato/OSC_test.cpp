/*
 * Checks the OSC codec byte by byte against hand-written packets. Messages go through encode,
 * frame and decode and must come back equal, malformed packets must raise OSC::Malformed with an
 * exact reason, and bundles must flatten into a list of messages in packet order. Byte literals
 * carry the s suffix, because a plain C string would stop at its first zero byte and lose the fill
 * under test. The last test fixes what counts as an equal message, which the round-trip checks
 * rely on.
 */
#include "tools/core/serato/OSC.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace marovek {
namespace {

using namespace std::string_literals;

// Writes the most significant byte first without calling the codec, so expected values do not
// depend on the code under test: be(5) is 00 00 00 05.
std::string be(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

TEST(OSCEncode, WireForms) {
  struct Case {
    OSCMessage m;
    std::string bytes;
  };
  // A string gets at least one zero and is then filled to a multiple of four, so "abcd" takes
  // eight bytes. A blob is filled only when its size needs it: "wxyz" gets nothing, while "12345"
  // gets three zeros and its length field still says 5.
  const Case cases[] = {
      {{"/Ping"}, "/Ping\0\0\0,\0\0\0"s},
      {{"/abc"}, "/abc\0\0\0\0,\0\0\0"s},
      {{"/a", {int32_t{-2}}}, "/a\0\0,i\0\0\xff\xff\xff\xfe"s},
      {{"/a", {1.5f}}, "/a\0\0,f\0\0\x3f\xc0\0\0"s},
      {{"/a", {"ab"s}}, "/a\0\0,s\0\0ab\0\0"s},
      {{"/a", {"abcd"s}}, "/a\0\0,s\0\0abcd\0\0\0\0"s},
      {{"/a", {""s}}, "/a\0\0,s\0\0\0\0\0\0"s},
      {{"/a", {OSCBlob{"wxyz"}}}, "/a\0\0,b\0\0"s + be(4) + "wxyz"},
      {{"/a", {OSCBlob{"12345"}}}, "/a\0\0,b\0\0"s + be(5) + "12345\0\0\0"s},
      {{"/a", {OSCBlob{""}}}, "/a\0\0,b\0\0"s + be(0)},
      {{"/x", {int32_t{1}, "s"s, 2.0f}},
       "/x\0\0,isf\0\0\0\0"s + be(1) + "s\0\0\0"s + be(0x40000000)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OSC::encode(c.m), c.bytes) << c.m.address;
    EXPECT_EQ(OSC::decode(c.bytes), c.m) << c.m.address;
    EXPECT_EQ(OSC::frame(c.m), c.bytes + std::string(OSC::sentinel()));
  }
  EXPECT_EQ(OSC::encode({"/Ping"}).size(), 12u);
}

TEST(OSCEncode, StringAndPadHelpers) {
  EXPECT_EQ(OSC::str(""), "\0\0\0\0"s);
  EXPECT_EQ(OSC::str("abc"), "abc\0"s);
  EXPECT_EQ(OSC::str("abcd"), "abcd\0\0\0\0"s);
  EXPECT_EQ(OSC::pad4(0), 0u);
  EXPECT_EQ(OSC::pad4(4), 4u);
  EXPECT_EQ(OSC::pad4(5), 8u);
  EXPECT_EQ(OSC::be32("\x01\x02\x03\x04\x05"s, 1), 0x02030405u);
}

TEST(OSCDecode, AcceptedShapes) {
  struct Case {
    const char* name;
    std::string bytes;
    OSCMessage want;
  };
  // The decoder accepts more than the encoder writes. Invalid bytes such as C0 AF ED A0 80 are
  // replaced one by one, giving five replacement characters, yet the cut-off sequence E2 82 gives
  // a single one.
  const Case cases[] = {
      {"address only", "/a\0\0"s, {"/a"}},
      {"address without fill", "/a\0"s, {"/a"}},
      {"empty tag string", "/a\0\0\0\0\0\0"s, {"/a"}},
      {"comma alone", "/a\0\0,\0\0\0"s, {"/a"}},
      {"empty address", "\0\0\0\0,i\0\0"s + be(7), {"", {int32_t{7}}}},
      {"empty blob takes four bytes",
       "/a\0\0,bi\0"s + be(0) + be(9),
       {"/a", {OSCBlob{}, int32_t{9}}}},
      {"last string without fill", "/a\0\0,s\0\0ab\0"s, {"/a", {"ab"s}}},
      {"last blob without fill", "/a\0\0,b\0\0"s + be(2) + "xy", {"/a", {OSCBlob{"xy"}}}},
      {"trailing bytes ignored", "/a\0\0,i\0\0"s + be(3) + "junk", {"/a", {int32_t{3}}}},
      {"fill not examined", "/a\0X,i\0Y"s + be(3), {"/a", {int32_t{3}}}},
      {"invalid UTF-8 repaired", "/\xff\xfe\0,s\0\0x\xe2\x82\0"s, {"/\uFFFD\uFFFD", {"x\uFFFD"s}}},
      {"overlong and surrogate forms",
       "/\xc0\xaf\xed\xa0\x80\0\0\0"s,
       {"/\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OSCMessage m;
    ASSERT_NO_THROW(m = OSC::decode(c.bytes));
    EXPECT_EQ(m.address, c.want.address);
    EXPECT_EQ(m, c.want);
  }
}

TEST(OSCDecode, Failures) {
  struct Case {
    std::string bytes;
    std::string why;
  };
  const std::string head = "/a\0\0"s;
  // A length of 0xFFFFFFFF must not wrap when rounded up to four: in 32 bits it would become 0 and
  // look like an empty blob. Tags are quoted as whole characters, so an i followed by a combining
  // accent is unsupported, not an int32.
  const Case cases[] = {
      {"/abc", "OSC string not null-terminated"},
      {head + ",i", "OSC string not null-terminated"},
      {head + ",s\0\0"s, "OSC string not null-terminated"},
      {head + ",s\0\0ab"s, "OSC string not null-terminated"},
      {head + "ifs\0"s, "OSC type-tag string missing leading comma"},
      {head + ",i\0\0\0\0\0"s, "int32 truncated"},
      {head + ",f\0\0\0"s, "float32 truncated"},
      {head + ",b\0\0\0\0"s, "blob length truncated"},
      {head + ",b\0\0"s + be(8) + "abcd", "blob data truncated"},
      {head + ",b\0\0"s + be(0xFFFFFFFF) + "abcd", "blob data truncated"},
      {head + ",iT\0"s + be(1), "Unsupported OSC type tag 'T'"},
      {head + ",F\0\0"s, "Unsupported OSC type tag 'F'"},
      {head + ",N\0\0"s, "Unsupported OSC type tag 'N'"},
      {head + ",h\0\0"s, "Unsupported OSC type tag 'h'"},
      {head + ",d\0\0"s, "Unsupported OSC type tag 'd'"},
      {head + ",t\0\0"s, "Unsupported OSC type tag 't'"},
      {head + ",\xc3\xa9\0"s, "Unsupported OSC type tag '\xc3\xa9'"},
      {head + ",i\xcc\x81\0"s + be(1), "Unsupported OSC type tag 'i\xcc\x81'"},
      {"#bundle", "OSC string not null-terminated"},
  };
  for (const auto& c : cases) {
    try {
      OSC::decodePacket(c.bytes);
      ADD_FAILURE() << "accepted: " << c.why;
    } catch (const OSC::Malformed& e) {
      EXPECT_EQ(e.why, c.why);
      EXPECT_STREQ(e.what(), c.why.c_str());
    }
  }
}

// Puts a 16-byte header first and a big-endian size before each element. The eight filler bytes
// are non-zero, so reading them as a size would not pass for an empty element.
std::string bundle(const std::vector<std::string>& elements) {
  std::string b = "#bundle\0"s + std::string(8, '\x01');
  for (const auto& e : elements) b += be(static_cast<uint32_t>(e.size())) + e;
  return b;
}

TEST(OSCDecode, Bundles) {
  const std::string a = OSC::encode({"/a", {int32_t{1}}});
  const std::string b = OSC::encode({"/b"});
  const std::string c = OSC::encode({"/c", {"x"s}});
  struct Case {
    const char* name;
    std::string packet;
    std::vector<std::string> addresses;
  };
  // Nested bundles are opened where they stand, so /c comes before the outer /b. Three left-over
  // bytes are too few for a size field and end the bundle quietly.
  const Case cases[] = {
      {"header only", "#bundle\0"s, {}},
      {"shorter than 20 bytes", "#bundle\0"s + std::string(11, '\0'), {}},
      {"eighth byte not examined", "#bundleX"s + std::string(8, '\0') + be(b.size()) + b, {"/b"}},
      {"all sizes zero", bundle({}) + be(0) + be(0), {}},
      {"in order", bundle({a, b}), {"/a", "/b"}},
      {"nested", bundle({a, bundle({b, bundle({c})}), b}), {"/a", "/b", "/c", "/b"}},
      {"short nested bundle", bundle({"#bundle\0"s, a}), {"/a"}},
      {"left-over bytes", bundle({a}) + "\0\0\0"s, {"/a"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<OSCMessage> got;
    ASSERT_NO_THROW(got = OSC::decodePacket(k.packet));
    std::vector<std::string> addresses;
    for (const auto& m : got) addresses.push_back(m.address);
    EXPECT_EQ(addresses, k.addresses);
  }
}

TEST(OSCDecode, BundleFailsWhole) {
  const std::string a = OSC::encode({"/a"});
  std::vector<OSCMessage> out = {OSCMessage("/before")};
  // Each packet starts with a good /a and fails later, the third one inside a nested bundle. A
  // decoder that appended as it went would leave /a behind in out.
  for (const std::string& bad :
       {bundle({a, "/x"}), bundle({a}) + be(100) + "short", bundle({a, bundle({a, ",,,,"})})}) {
    EXPECT_THROW(OSC::decodePacketTo(bad, out), OSC::Malformed);
    ASSERT_EQ(out.size(), 1u);  // nothing of the first element was kept
  }
  try {
    OSC::decodePacket(bundle({a}) + be(100) + "short");
  } catch (const OSC::Malformed& e) {
    EXPECT_EQ(e.why, "OSC bundle element size exceeds packet");
  }
}

TEST(OSCDecode, DeepNestingUsesNoStack) {
  // A megabyte of bundles, one inside the next: decoding must neither recurse nor fail.
  const std::string inner = OSC::encode({"/deep", {int32_t{5}}});
  const size_t levels = 50000;
  std::string p;
  p.reserve(levels * 20 + inner.size());
  // A level costs 20 bytes, 16 of header and 4 of size, and its size covers everything after it.
  // With the 16-byte inner message the outermost size is 20 * 49999 + 16 = 999996 and the
  // innermost is 16.
  for (size_t k = 0; k < levels; ++k)
    p += "#bundle\0"s + std::string(8, '\0') +
         be(static_cast<uint32_t>(20 * (levels - k - 1) + inner.size()));
  p += inner;
  auto got = OSC::decodePacket(p);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], OSCMessage("/deep", {int32_t{5}}));
}

TEST(OSCMessage, Equality) {
  const float nan = std::nanf("");
  EXPECT_NE(OSCMessage("/a", {nan}), OSCMessage("/a", {nan}));
  EXPECT_EQ(OSCMessage("/a", {0.0f}), OSCMessage("/a", {-0.0f}));
  EXPECT_NE(OSCMessage("/a", {int32_t{1}}), OSCMessage("/a", {1.0f}));
  EXPECT_NE(OSCMessage("/a", {"x"s}), OSCMessage("/a", {OSCBlob{"x"}}));
  EXPECT_NE(OSCMessage("/a", {"x"s}), OSCMessage("/a", {"x"s, "y"s}));
  // Composed and decomposed accents, and the Kelvin sign, are the same text.
  EXPECT_EQ(OSCMessage("/caf\u00e9", {"\u00e9"s}), OSCMessage("/cafe\u0301", {"e\u0301"s}));
  EXPECT_EQ(OSCMessage("/a", {"\u212a"s}), OSCMessage("/a", {"K"s}));
  // Blobs compare byte by byte, so the two spellings that are equal as text differ here.
  EXPECT_NE(OSCMessage("/a", {OSCBlob{"\xc3\xa9"}}), OSCMessage("/a", {OSCBlob{"e\xcc\x81"}}));
}

}  // namespace
}  // namespace marovek
