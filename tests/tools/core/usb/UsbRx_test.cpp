// Reassembly of the phone's SysEx7 packets into phone messages.
#include "tools/core/phone/UsbRx.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace marovek {
namespace {

using Bytes = std::vector<uint8_t>;
using Words = std::vector<uint32_t>;

// One SysEx7 packet; `count` is the raw field, the data is padded with zeros to six bytes.
Words pk(uint32_t status, uint32_t count, Bytes d, uint32_t group = 0) {
  // Short data is padded so that d[0] to d[5] below exist, while `count` stays as given. A case
  // can therefore claim more bytes than it has, or more than a packet can hold.
  d.resize(6, 0);
  // pk(0, 4, {0x7D, 'K', 'Q', 0x24}) gives 0x30047D4B, 0x51240000: type 3, group 0, status 0,
  // count 4, then the data from the high byte down.
  return {3u << 28 | group << 24 | status << 20 | count << 16 | uint32_t(d[0]) << 8 | d[1],
          uint32_t(d[2]) << 24 | uint32_t(d[3]) << 16 | uint32_t(d[4]) << 8 | d[5]};
}

// Joins packets into one event list, so a single feed sees them all; separate entries of `calls`
// arrive in separate feeds.
Words cat(std::initializer_list<Words> parts) {
  Words w;
  for (const auto& p : parts) w.insert(w.end(), p.begin(), p.end());
  return w;
}

const Bytes HEAD = {0x7D, 'K', 'Q'};

// One UsbRx takes all the calls, so data left unfinished by one list carries over to the next.
// Each run starts with an empty one, and `pending` is read after the last call.
std::vector<Bytes> run(const std::vector<Words>& calls, size_t* pending = nullptr) {
  UsbRx rx;
  std::vector<Bytes> got;
  for (const auto& w : calls) rx.feed(w, [&](Bytes b) { got.push_back(std::move(b)); });
  if (pending) *pending = rx.pending();
  return got;
}

// In the case of types 0, 1, 4 and 5 the skipped messages take 1, 1, 2 and 4 words, and their
// later words look like packet headers. A reader that stepped only one word past type 4 would pair
// the words wrongly and lose the real message behind them.
TEST(UsbRx, EdgeCases) {
  struct Case {
    std::string name;
    std::vector<Words> calls;  // one entry per received event list
    std::vector<Bytes> out;
  } cases[] = {
      {"whole packet of three head bytes is too short", {pk(0, 3, HEAD)}, {}},
      {"whole packet of four bytes", {pk(0, 4, {0x7D, 'K', 'Q', 0x24})}, {{0x7D, 'K', 'Q', 0x24}}},
      {"not a phone message", {pk(0, 4, {0x7D, 'K', 'X', 0x24})}, {}},
      {"group is ignored", {pk(0, 4, {0x7D, 'K', 'Q', 1}, 0xF)}, {{0x7D, 'K', 'Q', 1}}},
      {"count 9 reads as 6", {pk(0, 9, {0x7D, 'K', 'Q', 1, 2, 3})}, {{0x7D, 'K', 'Q', 1, 2, 3}}},
      {"start, continue, end across lists",
       {pk(1, 6, {0x7D, 'K', 'Q', 1, 2, 3}), pk(2, 6, {4, 5, 6, 7, 8, 9}), pk(3, 1, {10})},
       {{0x7D, 'K', 'Q', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}},
      {"a start drops unfinished data",
       {cat({pk(1, 6, {0x7D, 'K', 'Q', 9, 9, 9}), pk(1, 6, {0x7D, 'K', 'Q', 1, 2, 3}),
             pk(3, 1, {4})})},
       {{0x7D, 'K', 'Q', 1, 2, 3, 4}}},
      {"a whole packet drops unfinished data",
       {pk(1, 6, {0x7D, 'K', 'Q', 9, 9, 9}), pk(0, 4, {0x7D, 'K', 'Q', 5})},
       {{0x7D, 'K', 'Q', 5}}},
      {"continue without start, then end",
       {cat({pk(2, 6, {0x7D, 'K', 'Q', 1, 2, 3}), pk(3, 2, {4, 5})})},
       {{0x7D, 'K', 'Q', 1, 2, 3, 4, 5}}},
      {"status above 3 appends and delivers nothing",
       {cat({pk(1, 3, HEAD), pk(7, 1, {1}), pk(3, 1, {2})})},
       {{0x7D, 'K', 'Q', 1, 2}}},
      {"type 2 word before a packet is skipped",
       {cat({{0x20903C64}, pk(0, 4, {0x7D, 'K', 'Q', 2})})},
       {{0x7D, 'K', 'Q', 2}}},
      {"types 0, 1, 4 and 5 are skipped by their size",
       {cat({{0x00000000, 0x10F80000, 0x40903C00, 0x30047D4B, 0x50000000, 0x30047D4B, 0x30047D4B,
              0x30047D4B},
             pk(0, 4, {0x7D, 'K', 'Q', 3})})},
       {{0x7D, 'K', 'Q', 3}}},
      {"a packet missing its second word ends the list",
       {cat({pk(0, 4, {0x7D, 'K', 'Q', 4}), {0x30047D4B}})},
       {{0x7D, 'K', 'Q', 4}}},
      {"an end without data before it is too short", {pk(3, 2, {0x7D, 'K'})}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.calls), c.out) << c.name;
}

// Partly gathered data waits for its end, and an end delivers once.
TEST(UsbRx, UnfinishedDataStaysUntilItsEnd) {
  size_t pending = 0;
  auto got = run({pk(1, 6, {0x7D, 'K', 'Q', 1, 2, 3}), pk(2, 6, {4, 5, 6, 7, 8, 9})}, &pending);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(pending, 12u);
  // The first end has count 0: it adds nothing and delivers the four bytes of the start. The
  // second finds nothing gathered, so it is too short to deliver.
  got = run({pk(1, 4, {0x7D, 'K', 'Q', 1}), pk(3, 0, {}), pk(3, 0, {})}, &pending);
  EXPECT_EQ(got, std::vector<Bytes>{Bytes({0x7D, 'K', 'Q', 1})});
  EXPECT_EQ(pending, 0u);
}

// A peer that never ends its data cannot grow the buffer past the bound; what follows the
// next start is read again.
TEST(UsbRx, EndlessDataIsDroppedAtTheBound) {
  UsbRx rx;
  std::vector<Bytes> got;
  auto on = [&](Bytes b) { got.push_back(std::move(b)); };
  rx.feed(pk(1, 6, {0x7D, 'K', 'Q', 1, 2, 3}), on);
  Words more;
  for (size_t i = 0; i < 1024; ++i) {
    auto p = pk(2, 6, {1, 2, 3, 4, 5, 6});
    more.insert(more.end(), p.begin(), p.end());
  }
  // A feed of `more` carries 1024 * 6 = 6144 bytes. The division rounds down, so the two extra
  // rounds bring the total more than 6144 bytes past the bound, whatever MAX_BYTES is.
  for (size_t n = 0; n < UsbRx::MAX_BYTES / (6 * 1024) + 2; ++n) rx.feed(more, on);
  EXPECT_LE(rx.pending(), UsbRx::MAX_BYTES);
  // This end would complete the message if the bytes gathered up to the bound were still taken as
  // its beginning.
  rx.feed(pk(3, 1, {7}), on);
  EXPECT_TRUE(got.empty()) << "the cut-off message is not delivered";
  rx.feed(pk(0, 4, {0x7D, 'K', 'Q', 9}), on);
  EXPECT_EQ(got, std::vector<Bytes>{Bytes({0x7D, 'K', 'Q', 9})});
}

}  // namespace
}  // namespace marovek
