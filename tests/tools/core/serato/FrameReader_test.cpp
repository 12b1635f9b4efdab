#include "tools/core/serato/FrameReader.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace marovek {
namespace {

using namespace std::string_literals;

const std::string S(OSC::sentinel());

std::vector<std::string> addresses(const std::vector<OSCMessage>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.address);
  return out;
}

std::string why(FrameReader& r, const std::string& bytes) {
  try {
    r.push(bytes);
  } catch (const OSC::Malformed& e) {
    return e.why;
  }
  return "";
}

TEST(FrameReader, CutsAtEachSentinel) {
  FrameReader r;
  const std::string a = OSC::encode({"/a"}), b = OSC::encode({"/b"}), c = OSC::encode({"/c"});
  // Two whole packets and the start of a third: the third waits for its sentinel.
  EXPECT_EQ(addresses(r.push(a + S + b + S + c.substr(0, 5))),
            (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(r.buffered(), 5u);
  EXPECT_EQ(addresses(r.push(c.substr(5) + S)), (std::vector<std::string>{"/c"}));
  EXPECT_EQ(r.buffered(), 0u);
  // Empty packets carry nothing; bytes after the last sentinel begin the next packet.
  EXPECT_EQ(addresses(r.push(S + S + a + S + b)), (std::vector<std::string>{"/a"}));
  EXPECT_EQ(r.buffered(), b.size());
  EXPECT_TRUE(r.push("").empty());
}

TEST(FrameReader, SentinelSplitAtEveryPoint) {
  const std::string a = OSC::encode({"/a", {int32_t{7}}});
  const std::string stream = a + S;
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    FrameReader r;
    EXPECT_TRUE(r.push(stream.substr(0, cut)).empty()) << cut;
    auto got = r.push(stream.substr(cut));
    ASSERT_EQ(got.size(), 1u) << cut;
    EXPECT_EQ(got[0], OSCMessage("/a", {int32_t{7}}));
  }
}

TEST(FrameReader, ByteAtATimeMatchesWhole) {
  std::string stream;
  std::vector<std::string> want;
  for (int i = 0; i < 50; ++i) {
    std::string addr = "/m" + std::to_string(i);
    stream += OSC::frame({addr, {std::string(i * 7, 'x')}});
    want.push_back(addr);
  }
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    FrameReader r;
    std::vector<std::string> got;
    for (size_t at = 0; at < stream.size();) {
      size_t n = std::uniform_int_distribution<size_t>(1, 40)(rng);
      for (auto& m : r.push(stream.substr(at, n))) got.push_back(m.address);
      at += n;
    }
    EXPECT_EQ(got, want);
  }
}

TEST(FrameReader, SizeLimits) {
  const size_t max = FrameReader::MAX;
  // A packet of exactly the limit decodes (an address, its fill, and nothing else).
  std::string exact = "/" + std::string(max - 5, 'a') + "\0\0\0\0"s;
  ASSERT_EQ(exact.size(), max);
  {
    FrameReader r;
    auto got = r.push(exact + S);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].address.size(), max - 4);
  }
  {
    FrameReader r;
    EXPECT_EQ(why(r, exact + "\0"s + S), "OSC packet length 1048577 exceeds max 1048576");
  }
  {
    FrameReader r;
    EXPECT_EQ(why(r, std::string(max, 'x')), "");
    EXPECT_EQ(r.buffered(), max);
    EXPECT_EQ(why(r, "x"), "OSC frame exceeds max 1048576 bytes without a sentinel");
  }
  {
    FrameReader r(10);
    EXPECT_EQ(why(r, std::string(11, 'x')), "OSC frame exceeds max 10 bytes without a sentinel");
  }
}

TEST(FrameReader, CodecErrorsPassThrough) {
  FrameReader r;
  // A sentinel inside a string argument cuts the packet there; the first half is not a
  // message.
  const std::string packet = OSC::encode({"/a", {"left" + S + "right"}});
  EXPECT_EQ(why(r, packet + S), "OSC string not null-terminated");
  FrameReader r2;
  EXPECT_EQ(why(r2, OSC::encode({"/ok"}) + S + "/x\0\0,T\0\0"s + S),
            "Unsupported OSC type tag 'T'");
}

TEST(FrameReader, LongRunWithoutSentinelStaysLinear) {
  // A packet arriving one byte at a time up to the limit: a search that restarted from the
  // buffer's start on every read would take about 5e11 steps; resuming keeps it to a blink.
  FrameReader r;
  r.push("/a");
  const std::string zero(1, '\0');
  for (size_t i = 2; i < FrameReader::MAX; ++i) ASSERT_TRUE(r.push(zero).empty());
  EXPECT_EQ(r.buffered(), FrameReader::MAX);
  auto got = r.push(S + OSC::frame({"/b"}));
  EXPECT_EQ(addresses(got), (std::vector<std::string>{"/a", "/b"}));
}

}  // namespace
}  // namespace marovek
