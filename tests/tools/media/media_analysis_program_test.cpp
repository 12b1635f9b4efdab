// The waveform and detect operations of MAROVEK Media, run as a program from its command line.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "platform/Process.h"
#include "shared/Base64.h"
#include "shared/JS.h"
#include "tests/Release.h"
#include "tests/fixtures/media/dsp_signals.h"

namespace marovek {
namespace {

const std::string kMediaProgramPath = std::string(MAROVEK_BINARY_DIR) + "/bin/MAROVEK Media";

JS runJson(const std::vector<std::string>& args) {
  const auto res = Process::runTool(kMediaProgramPath, args);
  EXPECT_EQ(res.status, 0);
  auto js = JS::parse(res.out);
  EXPECT_TRUE(js) << res.out;
  return js ? *js : JS();
}

TEST(MediaAnalysisProgram, WaveformOfSilence) {
  test::DspFolder dir;
  test::writeWav(dir / "short.wav", std::vector<int16_t>(2 * 2822, 0), 2, 44100);
  test::writeWav(dir / "second.wav", std::vector<int16_t>(2 * 44100, 0), 2, 44100);
  ASSERT_TRUE(test::encodeMp3(dir / "second.wav", dir / "second.mp3"));
  test::writeWav(dir / "empty.wav", {}, 2, 44100);
  struct Case {
    const char* file;
    int cols;
  };
  // 2822 frames: ⌈2822 ÷ 352.8⌉; the MP3 adds its Info frame, encoder and decoder delay
  // (1152 + 576 + 529 frames) in front of its second.
  for (const Case c : {Case{"short.wav", 8}, Case{"second.wav", 125}, Case{"second.mp3", 132},
                       Case{"empty.wav", 0}}) {
    SCOPED_TRACE(c.file);
    const JS out = runJson({"waveform", dir / c.file});
    const JS* r = out["r"];
    ASSERT_TRUE(r && r->object());
    EXPECT_EQ(r->object()->size(), 4u);
    EXPECT_EQ(jsNum((*r)["rate"]), 125);
    EXPECT_EQ(jsNum((*r)["cols"]), c.cols);
    const auto data = Base64::decode(jsStr((*r)["data"]));
    const auto lr = Base64::decode(jsStr((*r)["lr"]));
    ASSERT_TRUE(data && lr);
    EXPECT_EQ(*data, std::string(std::size_t(4 * c.cols), '\0'));
    EXPECT_EQ(*lr, std::string(std::size_t(2 * c.cols), '\0'));
  }
}

TEST(MediaAnalysisProgram, DetectAndDecodeErrors) {
  test::DspFolder dir;
  test::writeWav(dir / "a.wav", test::sine(440, 0.5, 3, 22050, 1), 1, 22050);
  const std::string a440 =
      R"({"r":{"confidence":0.77,"note":9,"top":[{"note":9,"p":0.77},{"note":2,"p":0.15},)"
      R"({"note":5,"p":0.09}]}})";
  EXPECT_EQ(runJson({"detect", dir / "a.wav", "0.5", "all"}).text(), a440);
  // A position that is no number reads as 0, an unknown focus as "all".
  EXPECT_EQ(runJson({"detect", dir / "a.wav", "soon", "treble"}).text(), a440);
  EXPECT_EQ(runJson({"detect", dir / "a.wav", "-7"}).text(), a440);
  EXPECT_EQ(runJson({"detect", dir / "a.wav", "2.9"}).text(), R"({"r":null})");
  EXPECT_EQ(runJson({"detect", dir / "missing.wav", "0"}).text(), R"({"e":"afconvert: код 1"})");
  EXPECT_EQ(runJson({"waveform", dir / "missing.wav"}).text(), R"({"e":"afconvert: код 1"})");
}

// Every file the decoder cannot read is one error reply, and the program ends as after any
// reply, whatever the build (an exception lost on its way to the reply aborts the program).
TEST(MediaAnalysisProgram, UndecodableFilesGetOneErrorReplyEach) {
  test::DspFolder dir;
  test::writeWav(dir / "tone.wav", test::sine(440, 0.5, 2), 2, 44100);
  ASSERT_TRUE(test::encodeMp3(dir / "tone.wav", dir / "tone.mp3"));
  auto cut = [&](const std::string& from, std::size_t bytes, const std::string& to) {
    std::filesystem::copy_file(dir / from, dir / to);
    std::filesystem::resize_file(dir / to, bytes);
  };
  std::ofstream(dir / "empty.mp3").close();
  cut("tone.wav", 30, "cut.wav");   // inside the format chunk
  cut("tone.mp3", 200, "cut.mp3");  // inside the first frame
  {
    // No byte can start a frame (0xFF), so no demuxer finds audio in it.
    std::mt19937 random(7);
    std::ofstream garbage(dir / "garbage.mp3", std::ios::binary);
    for (int i = 0; i < 65536; ++i) garbage.put(char(random() % 255));
  }
  {
    std::ofstream text(dir / "text.mp3");
    for (int i = 0; i < 200; ++i) text << "This is no audio file, only words on a line.\n";
  }
  std::filesystem::create_directory(dir / "folder.mp3");
  for (const char* file : {"empty.mp3", "cut.wav", "cut.mp3", "garbage.mp3", "text.mp3",
                           "folder.mp3", "missing.mp3"}) {
    for (const char* op : {"waveform", "detect"}) {
      SCOPED_TRACE(std::string(op) + " " + file);
      const auto res = Process::runTool(kMediaProgramPath, {op, dir / file});
      EXPECT_EQ(res.status, 0);
      EXPECT_EQ(res.out, "{\"e\":\"afconvert: код 1\"}\n");
    }
  }
}
MAROVEK_RELEASE_TOO(MediaAnalysisProgram, UndecodableFilesGetOneErrorReplyEach);

// A mix of hours gets its waveform: the memory cap bounds what is kept, not the decoded length.
// The tracks repeat one minute of a CBR MP3 without an Info frame, so every frame decodes whole
// and the frame count gives the column count by the program's rule.
TEST(MediaAnalysisProgram, WaveformsOfTracksOfHours) {
  {
    // A sanitized program takes hours of audio several times slower than the decode's 30 s
    // allow: this runs against the Release program (label release, as scripts/test runs it).
    // In that run (tests/release.sh) a sanitized program means the wrong one was served.
    std::ifstream in(kMediaProgramPath, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    if (bytes.find("__asan_init") != std::string::npos) {
      ASSERT_EQ(std::getenv("MAROVEK_RELEASE_RUN"), nullptr)
          << "the Release run was served the sanitized program";
      GTEST_SKIP() << "the program under test is the sanitized one";
    }
  }
  test::DspFolder dir;
  const std::string piece = dir / "minute.mp3";
  ASSERT_EQ(test::shell("/usr/bin/ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                        "'sine=f=440:d=60,volume=4' -ac 1 -c:a libmp3lame -b:a 32k "
                        "-write_xing 0 -id3v2_version 0 '" +
                        piece + "'"),
            0);
  long packets = 0;
  {
    const auto probe = Process::runTool(
        "/usr/bin/ffprobe", {"-v", "error", "-select_streams", "a:0", "-count_packets",
                             "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", piece});
    ASSERT_EQ(probe.status, 0);
    packets = std::atol(probe.out.c_str());
    ASSERT_GT(packets, 2000);
  }
  std::string minute;
  {
    std::ifstream in(piece, std::ios::binary);
    minute.assign(std::istreambuf_iterator<char>(in), {});
  }
  for (const int hours : {2, 3}) {
    SCOPED_TRACE(std::to_string(hours) + " hours");
    const std::string track = dir / (std::to_string(hours) + "h.mp3");
    {
      std::ofstream out(track, std::ios::binary);
      for (int m = 0; m < 60 * hours; ++m) out << minute;
    }
    const long long frames = 1152LL * packets * 60 * hours;
    const long long cols = (frames * 125 + 44099) / 44100;
    const JS out = runJson({"waveform", track});
    const JS* r = out["r"];
    ASSERT_TRUE(r) << out.text().substr(0, 200);
    ASSERT_EQ(jsNum((*r)["cols"]), double(cols));
    const auto data = Base64::decode(jsStr((*r)["data"]));
    const auto lr = Base64::decode(jsStr((*r)["lr"]));
    ASSERT_TRUE(data && lr);
    ASSERT_EQ(data->size(), std::size_t(4 * cols));
    ASSERT_EQ(lr->size(), std::size_t(2 * cols));
    // A sine at half scale: round(0.5 ÷ 1.143 × 127) = 56, give or take the encoding, in every
    // column but those around the joins, to the last minute; a mono source fills both sides.
    auto near56 = [](unsigned char h) { return h >= 53 && h <= 58; };
    long loud = 0, lastMinute = 0;
    for (long long j = 0; j < cols; ++j) {
      const auto h = static_cast<unsigned char>((*data)[std::size_t(4 * j)]);
      loud += near56(h);
      if (j >= cols - 125 * 60) lastMinute += near56(h);
      EXPECT_EQ((*lr)[std::size_t(2 * j)], (*lr)[std::size_t(2 * j + 1)]) << "column " << j;
      if ((*lr)[std::size_t(2 * j)] != (*lr)[std::size_t(2 * j + 1)]) break;
    }
    EXPECT_GT(double(loud), 0.99 * double(cols));
    EXPECT_GT(lastMinute, 125 * 59);
  }
}
MAROVEK_RELEASE_TOO(MediaAnalysisProgram, WaveformsOfTracksOfHours);

}  // namespace
}  // namespace marovek
