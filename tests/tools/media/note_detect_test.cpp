/*
 * Runs the note detector on generated tones at three levels: detectNoteIn on samples in memory,
 * detectNote on files through the decoder and its cache, and detectJSON on request objects.
 * Results are compared as numbers by expectTop or as whole JSON texts, with "null" for no note.
 * The cache and the converter settings outlive a call, so the cache test drives time with a
 * VirtualClock, counts converter starts through a wrapper script and puts the settings back at its
 * end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>

#include "platform/VirtualClock.h"
#include "tests/fixtures/media/dsp_signals.h"
#include "tools/media/MediaError.h"
#include "tools/media/NoteDetect.h"
#include "tools/media/PcmDecoder.h"

namespace marovek {
namespace {

using namespace std::chrono_literals;

std::vector<int16_t> tone(double hz, double seconds) {
  return test::sine(hz, 0.5, seconds, ANALYSIS_RATE, 1);
}

std::string text(const std::optional<JS>& r) { return r ? r->text() : "null"; }

// One entry of "top": a pitch class counted from C as 0, so A is 9, and its share between 0 and 1.
struct Share {
  int note;
  double p;
};

// `want` needs one to three entries: the first is read unconditionally, and the result is required
// to hold exactly three. A failed ASSERT leaves only this helper, not the calling test.
void expectTop(const std::optional<JS>& r, const std::vector<Share>& want, double tolerance) {
  ASSERT_TRUE(r) << "no note";
  const auto& top = *(*r)["top"]->array();
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(jsNum((*r)["note"]), want[0].note);
  EXPECT_EQ(jsNum((*r)["confidence"]), jsNum(top[0]["p"]));
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(jsNum(top[i]["note"]), want[i].note);
    EXPECT_NEAR(jsNum(top[i]["p"]), want[i].p, tolerance);
    // Shares are rounded to hundredths.
    const double p = jsNum(top[i]["p"]) * 100;
    // 0.77 gives 77 and passes; an unrounded 0.774 would give 77.4 and fail.
    EXPECT_NEAR(p, std::round(p), 1e-9);
  }
}

TEST(NoteDetect, TonesGiveTheirPitchClass) {
  struct Case {
    const char* name;
    double hz, seconds, sec;
    const char* focus;
    std::vector<Share> top;
  };
  // Rounded shares need not add up to 1: 0.77 + 0.15 + 0.09 is 1.01.
  const std::vector<Case> cases = {
      // A 440 Hz A also lights D (its third harmonic is A5's neighbour) and F (fifth).
      {"A4, all", 440, 3, 0.5, "all", {{9, 0.77}, {2, 0.15}, {5, 0.09}}},
      {"A4 from the start", 440, 3, 0, "all", {{9, 0.77}, {2, 0.15}, {5, 0.09}}},
      {"A4, melody", 440, 3, 0.5, "melody", {{9, 0.99}}},
      {"C4, all", 261.63, 3, 0.2, "all", {{0, 0.6}}},
      {"A2, bass", 110, 3, 0.5, "bass", {{9, 0.6}}},
      {"E2, bass", 82.41, 3, 0.5, "bass", {{4, 0.5}}},
      // The bass window ending 1.2 s after the position still gives a note.
      {"A2, bass, 1.2 s left", 110, 2.2, 1.0, "bass", {{9, 0.6}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pcm = tone(c.hz, c.seconds);
    const auto r = detectNoteIn(pcm, c.sec, c.focus);
    // With one share given it is a floor for the first note's.
    if (c.top.size() == 3) {
      expectTop(r, c.top, 0.03);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(jsNum((*r)["note"]), c.top[0].note);
      EXPECT_GE(jsNum((*r)["confidence"]), c.top[0].p);
    }
  }
}

TEST(NoteDetect, TooLittleAudioOrSilenceGivesNothing) {
  const auto a = tone(440, 3);
  struct Case {
    const char* name;
    std::vector<int16_t> pcm;
    double sec;
    const char* focus;
  };
  // The bass needs a longer stretch than the other foci: 1.7 s of tone read from 1.0 leaves 0.7 s,
  // which is too little, while the 1.2 s left in the test above is enough.
  const std::vector<Case> cases = {
      {"bass, 0.7 s left", tone(110, 1.7), 1.0, "bass"},
      {"all, 0.3 s left", a, 2.7, "all"},
      {"at the end", a, 3.0, "all"},
      {"past the end", a, 100, "all"},
      {"empty", {}, 0, "all"},
      {"silence", std::vector<int16_t>(3 * ANALYSIS_RATE, 0), 0.5, "all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(detectNoteIn(c.pcm, c.sec, c.focus)), "null");
  }
}

TEST(NoteDetect, OddPositionsAndFociStayInsideTheTrack) {
  const auto pcm = tone(440, 3);
  const std::string atStart = text(detectNoteIn(pcm, 0, "all"));
  // Without this check the comparisons below would also pass if every call gave "null".
  ASSERT_NE(atStart, "null");
  const double inf = std::numeric_limits<double>::infinity();
  // Negative and NaN positions count as the start of the track.
  for (double sec : {-0.03, -5.0, -1e300, -inf, std::nan("")})
    EXPECT_EQ(text(detectNoteIn(pcm, sec, "all")), atStart) << sec;
  // 1e18 s times the sample rate is beyond a 64-bit index, and converting such a double to an
  // integer is undefined, so the position has to be bounded before it becomes one.
  for (double sec : {inf, 1e300, 1e18}) EXPECT_EQ(text(detectNoteIn(pcm, sec, "all")), "null");
  // An unknown focus is "all".
  for (const char* focus : {"", "ALL", "treble"})
    EXPECT_EQ(text(detectNoteIn(pcm, 0, focus)), atStart) << focus;
}

TEST(NoteDetect, DecodeIsCachedForSixtySeconds) {
  test::DspFolder dir;
  const std::string count = dir / "runs";
  const std::string wrapper = dir / "counting.sh";
  // Each start of the converter appends one line, failed decodes included; exec then hands the
  // arguments on unchanged.
  test::writeScript(wrapper, "echo run >> '" + count + "'; exec /usr/bin/ffmpeg \"$@\"");
  setConverterSettings({.program = wrapper});
  auto runs = [&] {
    std::ifstream in(count);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };
  test::writeWav(dir / "a.wav", tone(440, 3), 1, ANALYSIS_RATE);
  test::writeWav(dir / "b.wav", tone(110, 3), 1, ANALYSIS_RATE);

  VirtualClock clock;
  const auto first = detectNote(dir / "a.wav", 0.5, "all");
  expectTop(first, {{9, 0.77}, {2, 0.15}, {5, 0.09}}, 0.03);
  EXPECT_EQ(runs(), 1);
  clock.advance(30s);
  // Position and focus differ from the first call, yet no new run follows: the samples are cached,
  // not the note found in them.
  EXPECT_EQ(text(detectNote(dir / "a.wav", 1.0, "melody")).substr(0, 9), R"({"note":9)");
  EXPECT_EQ(runs(), 1);
  // A failing decode of another file keeps the entry.
  EXPECT_THROW(detectNote(dir / "missing.wav", 0, "all"), MediaError);
  EXPECT_EQ(runs(), 2);
  clock.advance(29s);
  EXPECT_EQ(text(detectNote(dir / "a.wav", 0.5, "all")), text(first));
  EXPECT_EQ(runs(), 2);
  // The entry ages from its decode, not from its last use.
  clock.advance(2s);
  // 30 + 29 + 2 is 61 s since the decode but only 2 s since the last use, so a third run is due.
  EXPECT_EQ(text(detectNote(dir / "a.wav", 0.5, "all")), text(first));
  EXPECT_EQ(runs(), 3);
  // Another file replaces the entry.
  EXPECT_EQ(text(detectNote(dir / "b.wav", 0.5, "bass")).substr(0, 9), R"({"note":9)");
  // Run four decoded b.wav and pushed a.wav out, so this is run five although no time has passed.
  EXPECT_EQ(text(detectNote(dir / "a.wav", 0.5, "all")), text(first));
  EXPECT_EQ(runs(), 5);
  // Later tests in this process would otherwise decode through the counting script.
  setConverterSettings({});
}

TEST(NoteDetect, RequestMembersOfTheWrongKindTakeDefaults) {
  test::DspFolder dir;
  test::writeWav(dir / "a.wav", tone(440, 3), 1, ANALYSIS_RATE);
  // The references come straight from the samples; the file holds the same tone at the analysis
  // rate in one channel, so the texts can match exactly.
  const std::string all = text(detectNoteIn(tone(440, 3), 0, "all"));
  const std::string melody = text(detectNoteIn(tone(440, 3), 0, "melody"));
  EXPECT_EQ(detectJSON(dir / "a.wav", JS::Object{}).text(), all);
  // A string is not parsed as a number, nor a number taken as a focus: both members fall back to 0
  // and "all".
  EXPECT_EQ(detectJSON(dir / "a.wav", JS::Object{{"sec", "1.0"}, {"focus", 3}}).text(), all);
  EXPECT_EQ(detectJSON(dir / "a.wav", JS::Object{{"sec", 0}, {"focus", "melody"}}).text(), melody);
  // Only 0.1 s is left at 2.9, and the reply is then a JSON null rather than an error.
  EXPECT_EQ(detectJSON(dir / "a.wav", JS::Object{{"sec", 2.9}}).text(), "null");
}

}  // namespace
}  // namespace marovek
