/*
 * Checks that WAV bytes yield the 16-bit samples of their data chunk, or the expected error, by
 * two routes: readWavData on a file and WavStream fed in pieces. Both routes run the same tables,
 * goodCases and badCases, so a case added there tests the two readers against each other.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/fixtures/media/dsp_signals.h"
#include "tools/media/MediaError.h"
#include "tools/media/WavData.h"

namespace marovek {
namespace {

using namespace std::string_literals;

std::string le32(uint32_t v) {
  std::string s;
  test::putLe(s, v, 4);
  return s;
}

// The declared size is independent of the payload so that cases can misstate it. No pad byte is
// added: a case with an odd chunk before another appends its own.
std::string chunk(const std::string& id, uint32_t declared, const std::string& payload) {
  return id + le32(declared) + payload;
}

const std::string HEAD = "RIFF" + le32(0) + "WAVE";
// All format fields are zero, yet the plain case still reads its samples, so the result does not
// depend on them.
const std::string FMT = chunk("fmt ", 16, std::string(16, '\0'));

struct WavCase {
  const char* name;
  std::string bytes;
  // Only whole samples count: a 3-byte payload gives one, a 1-byte payload none.
  std::vector<int16_t> samples;
};

std::vector<WavCase> goodCases() {
  return {
      {"plain", HEAD + FMT + chunk("data", 4, "\x01\x00\xff\x7f"s), {1, 32767}},
      {"negative extremes",
       HEAD + chunk("data", 4, std::string("\x00\x80\xff\xff", 4)),
       {-32768, -1}},
      {"declared past the end", HEAD + chunk("data", 100, "\x02\x00\x03\x00\x04\x00"s), {2, 3, 4}},
      {"after odd chunks with pad bytes",
       HEAD + chunk("LIST", 3, std::string("abc") + '\0') +
           chunk("junk", 1, std::string("x") + '\0') + chunk("data", 2, "\x05\x00"s),
       {5}},
      {"one-byte payload", HEAD + chunk("data", 1, "\x07"s), {}},
      {"three-byte payload", HEAD + chunk("data", 3, "\x08\x00\x09"s), {8}},
      {"empty payload", HEAD + chunk("data", 0, ""s), {}},
      // The header itself is not checked.
      {"foreign header", "XXXXxxxxYYYY" + chunk("data", 2, "\x0a\x00"s), {10}},
  };
}

struct Bad {
  const char* name;
  std::string bytes;
  // A limit in bytes: the last case has 8 bytes, only 4 samples, and fails against 6.
  std::size_t max;
  std::string error;
};

// In the huge-chunk case the junk payload starts at 20. Adding 0xFFFFFFFF and a pad byte in 32
// bits would wrap back to 20, exactly where the data chunk lies, and the case would wrongly
// succeed.
std::vector<Bad> badCases() {
  return {
      {"shorter than 20 bytes", HEAD + "data", 1 << 20, "нет data в WAV"},
      {"no data chunk", HEAD + FMT + chunk("LIST", 4, "abcd"), 1 << 20, "нет data в WAV"},
      // A chunk size that jumps past the end ends the walk instead of wrapping around.
      {"huge chunk before data", HEAD + chunk("junk", 0xFFFFFFFF, "") + chunk("data", 2, "ab"s),
       1 << 20, "нет data в WAV"},
      {"payload over the limit", HEAD + chunk("data", 8, std::string(8, '\1')), 6,
       "файл слишком длинный для декодирования"},
  };
}

TEST(WavData, WalksChunksToTheDataPayload) {
  test::DspFolder dir;
  for (const auto& c : goodCases()) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "case.wav";
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // the read. Binary mode matters where a payload holds 0x0a.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    EXPECT_EQ(readWavData(path, 1 << 20), c.samples);
  }
}

TEST(WavData, FailsWithoutDataOrWhenTooLarge) {
  test::DspFolder dir;
  for (const auto& c : badCases()) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "case.wav";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    try {
      readWavData(path, c.max);
      ADD_FAILURE() << "no error";
    } catch (const MediaError& e) {
      EXPECT_EQ(e.description(), c.error);
    }
  }
}

// The converter's output read from a pipe, in pieces of any size, gives what the file gives.
std::vector<int16_t> streamed(const std::string& bytes, std::size_t max, std::size_t piece) {
  WavStream wav(max);
  std::vector<int16_t> out;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  for (std::size_t at = 0; at < bytes.size(); at += piece)
    wav.add(std::span(p + at, std::min(piece, bytes.size() - at)),
            [&](std::span<const int16_t> s) { out.insert(out.end(), s.begin(), s.end()); });
  // Must follow the last piece: until the input ends, a data chunk could still come.
  wav.finish();
  return out;
}

TEST(WavData, StreamedInPiecesGivesTheSame) {
  // Size 1 splits every header field and sample, 3 falls out of step with both, and 65536 passes
  // each case whole.
  for (std::size_t piece : {1, 3, 8, 1 << 16}) {
    SCOPED_TRACE(piece);
    for (const auto& c : goodCases()) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(streamed(c.bytes, 1 << 20, piece), c.samples);
    }
    for (const auto& c : badCases()) {
      SCOPED_TRACE(c.name);
      try {
        streamed(c.bytes, c.max, piece);
        ADD_FAILURE() << "no error";
      } catch (const MediaError& e) {
        EXPECT_EQ(e.description(), c.error);
      }
    }
  }
  // Streamed output declares no sizes: the payload runs to the end.
  const std::string pipe = HEAD + chunk("data", 0xFFFFFFFF, "\x01\x00\x02\x00\x03"s);
  // The declared size is far over the limit but does no harm, as only 5 payload bytes arrive; the
  // fifth is half a sample and is dropped.
  EXPECT_EQ(streamed(pipe, 1 << 20, 2), (std::vector<int16_t>{1, 2}));
}

TEST(WavData, UnreadableFileIsAPlatformError) {
  EXPECT_THROW(readWavData("/nonexistent/dsp.wav", 1 << 20), std::system_error);
}

}  // namespace
}  // namespace marovek
