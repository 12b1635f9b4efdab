// The waveform and detect operations of MAROVEK Media, run as a program from its command line.
#include <gtest/gtest.h>

#include "platform/Process.h"
#include "shared/Base64.h"
#include "shared/JS.h"
#include "tests/fixtures/media/dsp_signals.h"

namespace marovek {
namespace {

JS runJson(const std::vector<std::string>& args) {
  const auto res = Process::runTool(std::string(MAROVEK_BINARY_DIR) + "/bin/MAROVEK Media", args);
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

}  // namespace
}  // namespace marovek
