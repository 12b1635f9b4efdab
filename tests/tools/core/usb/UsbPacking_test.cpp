// How a phone message is cut into SysEx7 packets and event lists on the way to the phone.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "tools/core/phone/Usb.h"
#include "tools/core/phone/UsbRx.h"

namespace marovek {
namespace {

using Bytes = std::vector<uint8_t>;
using Words = std::vector<uint32_t>;

Bytes counting(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i % 0x80);
  return b;
}

Words allWords(const std::vector<UMPEventList>& lists) {
  Words w;
  for (const auto& l : lists) w.insert(w.end(), l.words().begin(), l.words().end());
  return w;
}

TEST(UsbPacking, ShortMessagesAsExactWords) {
  struct Case {
    Bytes message;
    Words words;
  } cases[] = {
      {{}, {0x30000000, 0}},
      {{0x7D, 'K', 'Q', 0x24}, {0x30047D4B, 0x51240000}},
      {{1, 2, 3, 4, 5, 6}, {0x30060102, 0x03040506}},
      {{1, 2, 3, 4, 5, 6, 7}, {0x30160102, 0x03040506, 0x30310700, 0}},
      // Bit 7 is carried as it is: the message is 7-bit clean by construction, not by send.
      {{0xFF, 0x80}, {0x3002FF80, 0}},
  };
  for (const auto& c : cases) {
    auto lists = Usb::eventLists(c.message);
    ASSERT_EQ(lists.size(), 1u) << c.message.size();
    EXPECT_EQ(lists[0].size(), 1u);
    EXPECT_EQ(lists[0].words(), c.words) << c.message.size();
  }
}

TEST(UsbPacking, StatusesAndCountsRunStartContinueEnd) {
  struct Case {
    size_t bytes;
    std::vector<std::pair<int, int>> statusCount;
  } cases[] = {
      {12, {{1, 6}, {3, 6}}},
      {13, {{1, 6}, {2, 6}, {3, 1}}},
      {18, {{1, 6}, {2, 6}, {3, 6}}},
  };
  for (const auto& c : cases) {
    Words w = allWords(Usb::eventLists(counting(c.bytes)));
    ASSERT_EQ(w.size(), 2 * c.statusCount.size()) << c.bytes;
    for (size_t p = 0; p < c.statusCount.size(); ++p) {
      EXPECT_EQ(w[2 * p] >> 28, 3u);
      EXPECT_EQ(int(w[2 * p] >> 20 & 0xF), c.statusCount[p].first) << c.bytes << " packet " << p;
      EXPECT_EQ(int(w[2 * p] >> 16 & 0xF), c.statusCount[p].second) << c.bytes << " packet " << p;
    }
  }
}

TEST(UsbPacking, SlicesOfSixtyFourWords) {
  struct Case {
    size_t bytes;
    std::vector<size_t> slices;
  } cases[] = {
      {192, {64}},         // 32 packets fill one list
      {193, {64, 2}},      // one byte more needs a second
      {400, {64, 64, 6}},  // 67 packets
  };
  for (const auto& c : cases) {
    auto lists = Usb::eventLists(counting(c.bytes));
    std::vector<size_t> sizes;
    for (const auto& l : lists) {
      EXPECT_EQ(l.size(), 1u) << "one packet per list";
      sizes.push_back(l.words().size());
    }
    EXPECT_EQ(sizes, c.slices) << c.bytes;
  }
}

// Whatever goes out comes back whole through the reassembly, however the packets are grouped.
TEST(UsbPacking, ReassemblyGivesBackTheMessage) {
  for (size_t n : {4, 5, 6, 7, 12, 13, 191, 192, 193, 400, 4000}) {
    Bytes m = counting(n);
    m[0] = 0x7D, m[1] = 'K', m[2] = 'Q';
    Words w = allWords(Usb::eventLists(m));
    for (size_t cut : {size_t(2), size_t(4), size_t(64), w.size()}) {
      UsbRx rx;
      std::vector<Bytes> got;
      for (size_t i = 0; i < w.size(); i += cut)
        rx.feed(std::span(w).subspan(i, std::min(cut, w.size() - i)),
                [&](Bytes b) { got.push_back(std::move(b)); });
      ASSERT_EQ(got.size(), 1u) << n << " cut " << cut;
      EXPECT_EQ(got[0], m) << n << " cut " << cut;
      EXPECT_EQ(rx.pending(), 0u);
    }
  }
}

}  // namespace
}  // namespace marovek
