/*
 * Checks how PhoneOut::waveMessages turns a Wave into byte messages: their order, how many items
 * each holds, and what is capped or left out. The tests build their input with wave() and read the
 * bytes back through head() and group3(). Columns, marks and stereo pairs travel in separate
 * messages behind a common 13-byte header, whose index of the first item tells where a chunk
 * belongs.
 */
#include <gtest/gtest.h>

#include "tools/core/phone/PhoneOut.h"

namespace marovek {
namespace {

using Bytes = PhoneMessage::Bytes;

// Numbers are sent in groups of seven bits, highest first: the bytes 0, 3, 15 give 3 * 128 + 15 =
// 399.
int group3(const Bytes& m, size_t at) { return m[at] << 14 | m[at + 1] << 7 | m[at + 2]; }

// What one waveform message says in its header.
struct Head {
  // `rest` counts the bytes after the 13-byte header, so it still includes what comes before the
  // items: one byte for columns and stereo, three for the total of the marks.
  int kind, deck, id, cols, first, rest;
};

Head head(const Bytes& m) {
  return {m[3],         m[4],          m[5] << 7 | m[6],
          group3(m, 7), group3(m, 10), static_cast<int>(m.size()) - 13};
}

Wave wave(int cols, size_t marks = 0, bool stereo = true) {
  Wave w;
  w.id = 0x2ABC;
  w.rate = 125;
  w.cols = cols;
  w.data.resize(static_cast<size_t>(cols) * 4);
  for (size_t i = 0; i < w.data.size(); ++i) w.data[i] = static_cast<uint8_t>(i % 128);
  if (stereo) w.lr.assign(static_cast<size_t>(cols) * 2, 5);
  for (size_t i = 0; i < marks; ++i) w.tr.push_back({static_cast<int>(i), 0.5, 1.0});
  return w;
}

TEST(WaveMessages, ColumnsInChunksOf1024) {
  struct Case {
    int cols;
    std::vector<int> firsts, counts;
  } cases[] = {
      {2500, {0, 1024, 2048}, {1024, 1024, 452}},
      {1024, {0}, {1024}},
      {1025, {0, 1024}, {1024, 1}},
      {1, {0}, {1}},
      {0, {}, {}},
  };
  for (const auto& c : cases) {
    auto msgs = PhoneOut::waveMessages(2, wave(c.cols, 0, false));
    std::vector<int> firsts, counts;
    size_t at = 0;
    for (const auto& m : msgs) {
      Head h = head(m);
      ASSERT_EQ(h.kind, PhoneMessage::waveColumns);
      EXPECT_EQ(h.deck, 2);
      EXPECT_EQ(h.id, 0x2ABC);
      EXPECT_EQ(h.cols, c.cols);
      EXPECT_EQ(m[13], 125);  // rate
      firsts.push_back(h.first);
      counts.push_back((h.rest - 1) / 4);
      // The columns follow in order, whole.
      for (size_t i = 14; i < m.size(); ++i, ++at) ASSERT_EQ(m[i], at % 128) << c.cols;
      // 13 header bytes, the rate and 1024 columns of 4 bytes: 13 + 1 + 4096.
      EXPECT_LE(m.size(), 4110u);
    }
    EXPECT_EQ(firsts, c.firsts) << c.cols;
    EXPECT_EQ(counts, c.counts) << c.cols;
  }
}

TEST(WaveMessages, MarksInChunksOf256WithTheirTotal) {
  Wave w = wave(400, 300, false);
  w.tr[0] = {0, 1.2, 0.5};  // above 1 is sent as 127; 0.5 as 64
  w.tr[1] = {1, -0.1, 0.0};
  w.tr[299] = {399, 1.0 / 254, 1.0};  // 0.5 rounds away from zero to 1
  auto msgs = PhoneOut::waveMessages(0, w);
  ASSERT_EQ(msgs.size(), 3u);  // the columns, then two mark messages
  std::vector<int> firsts, sizes;
  for (size_t i = 1; i < msgs.size(); ++i) {
    const Bytes& m = msgs[i];
    Head h = head(m);
    ASSERT_EQ(h.kind, PhoneMessage::waveMarks);
    EXPECT_EQ(h.cols, 400);
    EXPECT_EQ(group3(m, 13), 300);  // total
    firsts.push_back(h.first);
    sizes.push_back((static_cast<int>(m.size()) - 16) / 5);
    // 16 bytes come before the marks, then at most 256 of 5 bytes: 16 + 1280.
    EXPECT_LE(m.size(), 1296u);
  }
  EXPECT_EQ(firsts, (std::vector<int>{0, 256}));
  EXPECT_EQ(sizes, (std::vector<int>{256, 44}));
  const Bytes& a = msgs[1];
  // A mark is its column in three bytes, then two levels scaled by 127 and held to 0..127: 0.5
  // gives 63.5, sent as 64, and -0.1 gives 0.
  EXPECT_EQ(Bytes(a.begin() + 16, a.begin() + 26), (Bytes{0, 0, 0, 127, 64, 0, 0, 1, 0, 0}));
  const Bytes& b = msgs[2];
  EXPECT_EQ(Bytes(b.end() - 5, b.end()), (Bytes{0, 3, 15, 1, 127}));
}

TEST(WaveMessages, ColumnsThenMarksThenStereo) {
  auto msgs = PhoneOut::waveMessages(1, wave(1500, 10));
  std::vector<int> kinds;
  for (const auto& m : msgs) kinds.push_back(m[3]);
  EXPECT_EQ(kinds, (std::vector<int>{2, 2, 12, 11, 11}));
  const Head s = head(msgs[4]);
  EXPECT_EQ(s.first, 1024);
  EXPECT_EQ(s.rest, 1 + 476 * 2);
}

// 1000 columns need exactly 2000 stereo bytes. One byte fewer or more, or even twice as many,
// drops the stereo messages altogether, while the columns still go out.
TEST(WaveMessages, NoStereoUnlessTwoBytesPerColumn) {
  for (size_t lr : {size_t{0}, size_t{1999}, size_t{2001}, size_t{4000}}) {
    Wave w = wave(1000, 0, false);
    w.lr.assign(lr, 1);
    auto msgs = PhoneOut::waveMessages(0, w);
    ASSERT_EQ(msgs.size(), 1u) << lr;
    EXPECT_EQ(msgs[0][3], PhoneMessage::waveColumns);
  }
}

TEST(WaveMessages, CountBeyondItsFieldIsCappedNotWrapped) {
  // 4.7 hours at 125 columns a second: more columns than three groups can count.
  const int cols = PhoneOut::MAX_COUNT + 5;
  Wave w = wave(cols);
  // Columns count from 0, so MAX_COUNT - 1 is the last one sent and keeps its mark; the mark at
  // MAX_COUNT + 2 is dropped, which leaves a total of 2.
  w.tr = {{10, 1, 1}, {PhoneOut::MAX_COUNT - 1, 1, 1}, {PhoneOut::MAX_COUNT + 2, 1, 1}};
  auto msgs = PhoneOut::waveMessages(0, w);
  const size_t chunks = (PhoneOut::MAX_COUNT + 1023) / 1024;
  // Columns and stereo take `chunks` messages each, with a single message of marks between them.
  ASSERT_EQ(msgs.size(), 2 * chunks + 1);
  for (const auto& m : msgs) EXPECT_EQ(head(m).cols, PhoneOut::MAX_COUNT);
  const Bytes& lastCols = msgs[chunks - 1];
  EXPECT_EQ(head(lastCols).first, 2047 * 1024);
  EXPECT_EQ((head(lastCols).rest - 1) / 4, PhoneOut::MAX_COUNT - 2047 * 1024);
  // Marks of columns that were not sent are left out.
  const Bytes& marks = msgs[chunks];
  EXPECT_EQ(marks[3], PhoneMessage::waveMarks);
  EXPECT_EQ(group3(marks, 13), 2);
  EXPECT_EQ(msgs.back()[3], PhoneMessage::waveStereo);
}

TEST(WaveMessages, ShortDataSendsOnlyTheColumnsItHolds) {
  Wave w = wave(10);
  // 26 bytes hold six whole columns, and the two left over are dropped. The stereo data still fits
  // the declared 10 columns, so it is sent, but cut to the same six: 12 bytes.
  w.data.resize(4 * 6 + 2);
  auto msgs = PhoneOut::waveMessages(0, w);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(head(msgs[0]).cols, 6);
  EXPECT_EQ(msgs[0].size(), 14u + 24);
  EXPECT_EQ(head(msgs[1]).cols, 6);
  EXPECT_EQ(msgs[1].size(), 14u + 12);
}

}  // namespace
}  // namespace marovek
