#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <thread>
#include <utility>

#include "tests/fixtures/media/dsp_signals.h"
#include "tests/tools/media/HungMount.h"
#include "tools/media/MediaError.h"
#include "tools/media/Mp3Lead.h"
#include "tools/media/PcmDecoder.h"
#include "tools/media/Waveform.h"

namespace marovek {
namespace {

// Each test gets its own TMPDIR so that leftovers of the decoder can be seen, and its own
// converter settings.
class PcmDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    oldTmp_ = old ? old : "";
    std::filesystem::create_directories(dir_ / "tmp");
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
  }
  void TearDown() override {
    setConverterSettings({});
    if (oldTmp_.empty())
      ::unsetenv("TMPDIR");
    else
      ::setenv("TMPDIR", oldTmp_.c_str(), 1);
  }
  bool tmpEmpty() const { return std::filesystem::is_empty(dir_ / "tmp"); }

  std::string failure(const std::string& file) {
    try {
      decodePCM(file, 2, 44100);
    } catch (const MediaError& e) {
      return e.description();
    } catch (const std::system_error&) {
      return "platform error";
    }
    return "no error";
  }

  test::DspFolder dir_;
  std::string oldTmp_;
};

TEST_F(PcmDecoderTest, DecodesWavExactlyAndConvertsFormat) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> d(-32768, 32767);
  std::vector<int16_t> samples(2 * 4410);
  for (auto& s : samples) s = int16_t(d(rng));
  test::writeWav(dir_ / "noise.wav", samples, 2, 44100);
  EXPECT_EQ(decodePCM(dir_ / "noise.wav", 2, 44100), samples);

  test::writeWav(dir_ / "tone.wav", test::sine(440, 0.5, 1.0), 2, 44100);
  const auto mono = decodePCM(dir_ / "tone.wav");
  EXPECT_NEAR(double(mono.size()), 22050, 2);
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(PcmDecoderTest, NamesAreNeverReadAsOptionsOrProtocols) {
  const std::vector<int16_t> samples = {1, -1, 2, -2, 3, -3};
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  for (const char* name : {"-y odd name.wav", "pipe:0 'quoted' |x.wav", "concat:a.wav"}) {
    SCOPED_TRACE(name);
    test::writeWav(name, samples, 2, 44100);
    EXPECT_EQ(decodePCM(name, 2, 44100), samples);
  }
  std::filesystem::current_path(cwd);
}

TEST_F(PcmDecoderTest, ConverterFailuresGiveTheirTextsAndLeaveNothing) {
  test::writeWav(dir_ / "in.wav", {0, 0}, 2, 44100);
  struct Case {
    const char* name;
    std::string script;
    std::string error;
  };
  // The stand-in finds its output as the last argument, after "file:".
  const std::string out = "for a; do o=$a; done; o=${o#file:}; ";
  const std::vector<Case> cases = {
      {"exit status", "exit 3", "afconvert: код 3"},
      {"killed by a signal", "kill -9 $$", "afconvert: код 9"},
      {"hangs", "exec sleep 30", "afconvert: таймаут"},
      {"hangs after writing", out + "printf RIFF > \"$o\"; exec sleep 30", "afconvert: таймаут"},
      {"writes no data chunk", out + "printf 'RIFF\\0\\0\\0\\0WAVEfmt \\0\\0\\0\\0' > \"$o\"",
       "нет data в WAV"},
      {"writes nothing", "exit 0", "platform error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fake = dir_ / "fake.sh";
    test::writeScript(fake, c.script);
    setConverterSettings({.program = fake, .timeoutSeconds = 0.3});
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(failure(dir_ / "in.wav"), c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_TRUE(tmpEmpty());
  }
}

// The samples are handed on while the converter is still writing, in pieces that may split a
// sample; decodePCM gathers the same ones.
TEST_F(PcmDecoderTest, SamplesArriveWhileTheConverterRuns) {
  test::writeWav(dir_ / "in.wav", {0, 0}, 2, 44100);
  const std::string fake = dir_ / "slow.sh";
  test::writeScript(fake,
                    "for a; do o=$a; done; o=${o#file:}; exec > \"$o\"; "
                    "printf 'RIFF\\377\\377\\377\\377WAVEdata\\377\\377\\377\\377\\001\\000\\002'; "
                    "sleep 1; printf '\\000\\003\\000'");
  setConverterSettings({.program = fake, .timeoutSeconds = 10});
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<int16_t> got;
  std::chrono::steady_clock::duration first{};
  streamDecodedPCM(dir_ / "in.wav", 2, 44100, [&](std::span<const int16_t> s) {
    if (got.empty()) first = std::chrono::steady_clock::now() - t0;
    got.insert(got.end(), s.begin(), s.end());
  });
  EXPECT_EQ(got, (std::vector<int16_t>{1, 2, 3}));
  EXPECT_LT(first, std::chrono::milliseconds(900));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_EQ(decodePCM(dir_ / "in.wav", 2, 44100), got);
  EXPECT_TRUE(tmpEmpty());
}

// `started` comes before any sample, `ended` after the last one while the converter is still
// winding down; the converter's own failures come before what `ended` throws.
TEST_F(PcmDecoderTest, SinkEndsWhileTheConverterWindsDown) {
  test::writeWav(dir_ / "in.wav", {0, 0}, 2, 44100);
  const std::string wav =
      "for a; do o=$a; done; o=${o#file:}; "
      "printf 'RIFF\\377\\377\\377\\377WAVEdata\\377\\377\\377\\377\\001\\000\\002\\000' > "
      "\"$o\"; ";
  struct Case {
    const char* name;
    std::string script;
    bool endedThrows;
    std::string error;  // empty: none
    bool ended;         // whether `ended` ran
  };
  const std::vector<Case> cases = {
      {"winds down slowly", wav + "sleep 1", false, "", true},
      {"fails after its output", wav + "sleep 0.2; exit 3", true, "afconvert: код 3", true},
      {"the sink fails", wav + "sleep 0.2", true, "sink", true},
      {"no data chunk", "for a; do o=$a; done; printf 'RIFF' > \"${o#file:}\"", false,
       "нет data в WAV", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fake = dir_ / "fake.sh";
    test::writeScript(fake, c.script);
    setConverterSettings({.program = fake, .timeoutSeconds = 10});
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::string> calls;
    std::vector<int16_t> got;
    std::chrono::steady_clock::duration endedAt{};
    PcmSink sink{[&] { calls.push_back("started"); },
                 [&](std::span<const int16_t> s) {
                   if (got.empty()) calls.push_back("take");
                   got.insert(got.end(), s.begin(), s.end());
                 },
                 [&] {
                   calls.push_back("ended");
                   endedAt = std::chrono::steady_clock::now() - t0;
                   if (c.endedThrows) throw MediaError("sink");
                 }};
    std::string error;
    try {
      streamDecodedPCM(dir_ / "in.wav", 2, 44100, sink);
    } catch (const MediaError& e) {
      error = e.description();
    }
    EXPECT_EQ(error, c.error);
    if (c.ended) {
      EXPECT_EQ(calls, (std::vector<std::string>{"started", "take", "ended"}));
      EXPECT_EQ(got, (std::vector<int16_t>{1, 2}));
    } else {
      EXPECT_EQ(calls, (std::vector<std::string>{"started"}));
    }
    if (c.error.empty()) {
      EXPECT_LT(endedAt, std::chrono::milliseconds(900));
      EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    }
    EXPECT_TRUE(tmpEmpty());
  }
}

// Decoding in this process gives what the ffmpeg program gives, to the bit, and fails with its
// status: whatever the container, codec, rate, layout or damage, at both requested formats.
TEST_F(PcmDecoderTest, DecodesAsTheConverterProgramDoes) {
  const std::string d = dir_.path().string() + "/";
  const std::string ff = "/usr/bin/ffmpeg -nostdin -loglevel error -y ";
  const std::string tone = "-f lavfi -i aevalsrc='0.5*sin(2*PI*440*t)|0.3*sin(2*PI*90*t)";
  const auto cd = "cd '" + d + "' && ";
  ASSERT_EQ(test::shell(cd + ff + tone + ":s=48000:d=4' -c:a libmp3lame st48.mp3"), 0);
  ASSERT_EQ(test::shell(cd + ff + "-f lavfi -i sine=f=220:d=3 -c:a libmp3lame mono.mp3"), 0);
  ASSERT_EQ(test::shell(cd + ff + tone + ":s=44100:d=3' -c:a libmp3lame -write_xing 0 p44.mp3"), 0);
  ASSERT_EQ(test::shell(cd + ff + tone + ":s=48000:d=2' -c:a flac f48.flac"), 0);
  ASSERT_EQ(test::shell(cd + ff + tone + ":s=44100:d=2' -c:a aac aac.m4a"), 0);
  ASSERT_EQ(test::shell(cd + ff +
                        "-f lavfi -i aevalsrc='0.1*sin(2*PI*100*t)|0.1*sin(2*PI*200*t)|"
                        "0.1*sin(2*PI*300*t)|0.1*sin(2*PI*50*t)|0.1*sin(2*PI*500*t)|"
                        "0.1*sin(2*PI*600*t):s=44100:d=1:c=5.1' s51.wav"),
            0);
  ASSERT_EQ(test::shell(cd + ff + "-f lavfi -i color=s=16x16:d=1 -frames:v 1 cover.png"), 0);
  ASSERT_EQ(test::shell(cd + ff + "-i st48.mp3 -i cover.png -map 0:a -map 1:v -c copy " +
                        "-disposition:v attached_pic cover.mp3"),
            0);
  ASSERT_EQ(test::shell(cd + ff + "-f lavfi -i testsrc=s=32x24:d=1 -c:v mpeg4 video.mp4"), 0);
  ASSERT_EQ(test::shell(cd + ff + "-i video.mp4 -i mono.mp3 -map 0:v -map 1:a -c copy vid.mkv"), 0);
  ASSERT_EQ(test::shell(cd + ff + "-i mono.mp3 -i st48.mp3 -map 0:a -map 1:a -c copy two.mka"), 0);
  // A rate change inside the stream; a cut in the middle of a frame; damaged frames.
  ASSERT_EQ(test::shell(cd + "cat p44.mp3 st48.mp3 > change.mp3 && head -c 20000 st48.mp3 > "
                             "cut.mp3 && head -c 30 mono.mp3 > header.mp3"),
            0);
  std::string bytes;
  {
    std::ifstream in(d + "st48.mp3", std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::mt19937 rng(3);
  for (std::size_t i = 3000; i < bytes.size(); i += 97) bytes[i] = char(rng());
  std::ofstream(d + "damaged.mp3", std::ios::binary) << bytes;
  for (std::size_t i = 3000; i < bytes.size(); i += 5) bytes[i] = char(rng());
  std::ofstream(d + "ruined.mp3", std::ios::binary) << bytes;
  std::ofstream(d + "text.mp3") << "not audio at all\n";
  test::writeWav(d + "short.wav", test::sine(440, 0.5, 0.056), 2, 44100);

  // The samples' digest and count, or the failure.
  auto decode = [&](const std::string& file, int channels, int rate) {
    try {
      const auto pcm = decodePCM(d + file, channels, rate);
      const std::string raw(reinterpret_cast<const char*>(pcm.data()), pcm.size() * 2);
      return std::to_string(pcm.size()) + " " + std::to_string(std::hash<std::string>{}(raw));
    } catch (const MediaError& e) {
      return e.description();
    }
  };
  // Each file with the failure both give, if any: too many failed decode calls is the
  // program's status 69, everything else that stops it is 1.
  const std::vector<std::pair<const char*, const char*>> files = {
      {"st48.mp3", ""},
      {"mono.mp3", ""},
      {"f48.flac", ""},
      {"aac.m4a", ""},
      {"s51.wav", ""},
      {"cover.mp3", ""},
      {"vid.mkv", ""},
      {"two.mka", ""},
      {"change.mp3", ""},
      {"cut.mp3", ""},
      {"damaged.mp3", ""},
      {"short.wav", ""},
      {"header.mp3", "afconvert: код 1"},
      {"ruined.mp3", "afconvert: код 69"},
      {"text.mp3", "afconvert: код 1"},
      {"video.mp4", "afconvert: код 1"},
      {"missing.mp3", "afconvert: код 1"}};
  for (const auto& [file, failure] : files) {
    for (auto [channels, rate] : {std::pair{2, 44100}, std::pair{1, ANALYSIS_RATE}}) {
      SCOPED_TRACE(std::string(file) + " " + std::to_string(channels));
      setConverterSettings({});
      const std::string here = decode(file, channels, rate);
      setConverterSettings({.program = "/usr/bin/ffmpeg"});
      EXPECT_EQ(here, decode(file, channels, rate));
      if (*failure)
        EXPECT_EQ(here, failure);
      else
        EXPECT_NE(here.rfind("afconvert", 0), 0u) << here;
    }
  }
  EXPECT_TRUE(tmpEmpty());
}

// The time-out bounds the whole decode in this process too, a slow sink included; the sink is
// told of the start before any sample and of the end after the last.
TEST_F(PcmDecoderTest, DecodingHereKeepsTheTimeOutAndTheSinkOrder) {
  test::writeWav(dir_ / "in.wav", test::sine(440, 0.5, 4.0), 2, 44100);
  setConverterSettings({.program = "", .timeoutSeconds = 0});
  EXPECT_EQ(failure(dir_ / "in.wav"), "afconvert: таймаут");

  // Long enough for the decoder to fill what may wait for the sink and be held up too.
  test::writeWav(dir_ / "long.wav", test::sine(440, 0.5, 30.0), 2, 44100);
  setConverterSettings({.program = "", .timeoutSeconds = 0.3});
  const auto t0 = std::chrono::steady_clock::now();
  try {
    streamDecodedPCM(dir_ / "long.wav", 2, 44100, [](std::span<const int16_t>) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
    });
    ADD_FAILURE() << "no time-out";
  } catch (const MediaError& e) {
    EXPECT_EQ(e.description(), "afconvert: таймаут");
  }
  // Without the bound on the sink's side the slow sink (2 s a piece) would take the ten pieces
  // decoded before the deadline, 20 s; the room beyond its first piece is for a loaded machine
  // starting the decoder.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));

  setConverterSettings({});
  std::vector<std::string> calls;
  std::size_t samples = 0;
  streamDecodedPCM(dir_ / "in.wav", 2, 44100,
                   PcmSink{[&] { calls.push_back("started"); },
                           [&](std::span<const int16_t> s) {
                             if (!samples) calls.push_back("take");
                             samples += s.size();
                           },
                           [&] { calls.push_back("ended"); }});
  EXPECT_EQ(calls, (std::vector<std::string>{"started", "take", "ended"}));
  EXPECT_EQ(samples, 2u * 4 * 44100);
  // A failing decode never ends the sink.
  calls.clear();
  EXPECT_THROW(streamDecodedPCM(dir_ / "missing.wav", 2, 44100,
                                PcmSink{{}, {}, [&] { calls.push_back("ended"); }}),
               MediaError);
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(tmpEmpty());
}

// Resampling from a sample rate beyond any real audio can take the resampler seconds and
// gigabytes; such sources go to the converter program, whose process the time-out stops.
TEST_F(PcmDecoderTest, AbsurdSampleRatesAreLeftToTheConverterAndItsTimeOut) {
  // One WAV header with any rate (the byte rate worked out without overflow).
  auto wav = [&](const std::string& name, uint32_t rate, std::size_t frames) {
    std::string b = "RIFF";
    test::putLe(b, uint32_t(36 + frames * 2), 4);
    b += "WAVEfmt ";
    for (auto [v, n] :
         {std::pair{16u, 4}, {1u, 2}, {1u, 2}, {rate, 4}, {rate * 2u, 4}, {2u, 2}, {16u, 2}})
      test::putLe(b, v, n);
    b += "data";
    test::putLe(b, uint32_t(frames * 2), 4);
    for (std::size_t i = 0; i < frames; ++i) test::putLe(b, uint32_t(i * 97 % 20000), 2);
    std::ofstream(dir_ / name, std::ios::binary) << b;
    return dir_ / name;
  };
  const std::string log = dir_ / "fallback.log", fallback = dir_ / "fallback";
  test::writeScript(fallback, "echo run >> '" + log + "'; exec /usr/bin/ffmpeg \"$@\"");
  auto runs = [&] {
    std::ifstream in(log);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };

  // 800 kHz: the converter's samples, through the converter.
  const std::string fast = wav("fast.wav", 800000, 8000);
  setConverterSettings({.program = "/usr/bin/ffmpeg"});
  const auto reference = decodePCM(fast, 2, 44100);
  ASSERT_FALSE(reference.empty());
  setConverterSettings({.program = "", .fallbackProgram = fallback});
  EXPECT_EQ(decodePCM(fast, 2, 44100), reference);
  EXPECT_EQ(runs(), 1);
  // 768 kHz and below stay in this process.
  EXPECT_FALSE(decodePCM(wav("hi.wav", 768000, 8000), 1, 22050).empty());
  EXPECT_EQ(runs(), 1);

  // 2 GHz, 244 bytes: the converter needs some 20 s and 1.4 GB for it; the time-out ends it.
  setConverterSettings({.program = "", .timeoutSeconds = 1, .fallbackProgram = fallback});
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(failure(wav("absurd.wav", 2000000000u, 100)), "afconvert: таймаут");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
  EXPECT_EQ(runs(), 2);
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(PcmDecoderTest, ConverterThatCannotStartIsAPlatformError) {
  setConverterSettings({.program = dir_ / "no-such-converter"});
  EXPECT_EQ(failure(dir_ / "in.wav"), "platform error");
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(PcmDecoderTest, MissingInputIsAConverterStatus) {
  EXPECT_EQ(failure(dir_ / "missing.wav").rfind("afconvert: код ", 0), 0u);
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(PcmDecoderTest, DecodeTooLongForMemoryFails) {
  test::writeWav(dir_ / "long.wav", test::sine(440, 0.5, 2.0), 2, 44100);
  setConverterSettings({.program = "", .maxPcmBytes = 44100 * 4});
  EXPECT_EQ(failure(dir_ / "long.wav"), "файл слишком длинный для декодирования");
  EXPECT_TRUE(tmpEmpty());
  setConverterSettings({.program = "", .maxPcmBytes = 44100 * 8});
  EXPECT_EQ(decodePCM(dir_ / "long.wav", 2, 44100).size(), 2u * 88200);
}

// The cap bounds what a decode keeps: a whole decode past it fails, while a streamed one of the
// same file hands on every sample, decoded here or by the converter program.
TEST_F(PcmDecoderTest, TheMemoryCapBoundsWholeDecodesNotStreamedOnes) {
  const auto samples = test::sine(440, 0.5, 2.0);
  test::writeWav(dir_ / "long.wav", samples, 2, 44100);
  for (const std::string program : {"", "/usr/bin/ffmpeg"}) {
    SCOPED_TRACE(program.empty() ? "decoded here" : program);
    setConverterSettings({.program = program, .maxPcmBytes = 44100 * 4});
    EXPECT_EQ(failure(dir_ / "long.wav"), "файл слишком длинный для декодирования");
    std::vector<int16_t> streamed;
    EXPECT_NO_THROW(streamDecodedPCM(dir_ / "long.wav", 2, 44100, [&](std::span<const int16_t> s) {
      streamed.insert(streamed.end(), s.begin(), s.end());
    }));
    EXPECT_EQ(streamed, samples);
    EXPECT_TRUE(tmpEmpty());
  }
}

TEST_F(PcmDecoderTest, OnlyAFewDecodesRunAtOnce) {
  const std::string log = dir_ / "runs.log";
  const std::string fake = dir_ / "slow.sh";
  test::writeScript(fake, "echo s >> '" + log + "'; sleep 0.2; echo e >> '" + log + "'; exit 1");
  setConverterSettings({.program = fake, .maxParallel = 2});
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] { EXPECT_THROW(decodePCM(dir_ / "x.wav", 2, 44100), MediaError); });
  for (auto& t : threads) t.join();
  std::ifstream in(log);
  int running = 0, most = 0, runs = 0;
  for (std::string line; std::getline(in, line);) {
    running += line == "s" ? 1 : -1;
    runs += line == "s";
    most = std::max(most, running);
  }
  EXPECT_EQ(runs, 6);
  EXPECT_EQ(most, 2);
  EXPECT_TRUE(tmpEmpty());
}

// --- decodes that would block -----------------------------------------------------------

// The text a decode ends with: its failure's, or "no error".
std::string decodeText(const std::function<void()>& decode) {
  try {
    decode();
  } catch (const MediaError& e) {
    return e.description();
  } catch (const std::system_error&) {
    return "platform error";
  }
  return "no error";
}

// Runs fn on a thread of its own and waits at most `limit`: the text it gave and how long it
// took, or none while it still runs (the thread is then left behind, so that a decode that
// hangs fails the test instead of holding it).
struct Ended {
  std::string text;
  std::chrono::milliseconds took;
};
std::optional<Ended> bounded(std::function<std::string()> fn, std::chrono::seconds limit) {
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::optional<std::string> text;
  };
  auto shared = std::make_shared<Shared>();
  const auto t0 = std::chrono::steady_clock::now();
  std::thread([shared, fn = std::move(fn)] {
    std::string text = fn();
    std::lock_guard lock(shared->m);
    shared->text = std::move(text);
    shared->cv.notify_all();
  }).detach();
  std::unique_lock lock(shared->m);
  if (!shared->cv.wait_for(lock, limit, [&] { return shared->text.has_value(); }))
    return std::nullopt;
  return Ended{*shared->text, std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - t0)};
}

// The decode of `file` and its waveform: each fails with `text` within `within`.
void expectDecodesFail(const std::string& file, const std::string& text,
                       std::chrono::seconds within) {
  const std::pair<const char*, std::function<void()>> runs[] = {
      {"decode", [file] { decodePCM(file, 2, 44100); }},
      {"waveform", [file] { computeWaveform(file); }},
  };
  for (const auto& [what, run] : runs) {
    SCOPED_TRACE(what);
    auto ended = bounded([run] { return decodeText(run); }, std::chrono::seconds(20));
    ASSERT_TRUE(ended) << "still running";
    EXPECT_EQ(ended->text, text);
    EXPECT_LT(ended->took, within);
  }
}

// A FIFO or a device named like a track never holds a decode, the MP3 lead's reading included:
// it is refused at once as unreadable, and the next decode works.
TEST_F(PcmDecoderTest, FifosAndDevicesAreRefusedAtOnce) {
  const std::string d = dir_.path().string() + "/";
  ASSERT_EQ(::mkfifo((d + "fifo.mp3").c_str(), 0600), 0);
  // A FIFO whose writer sent the start of a tag and then nothing more.
  ASSERT_EQ(::mkfifo((d + "held.mp3").c_str(), 0600), 0);
  const int writer = ::open((d + "held.mp3").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "ID3\x04", 4), 4);
  // A terminal, whose reads wait for a line that never comes.
  const int pty = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(pty, 0);
  ASSERT_EQ(::grantpt(pty), 0);
  ASSERT_EQ(::unlockpt(pty), 0);
  std::filesystem::create_symlink(::ptsname(pty), d + "tty.mp3");
  std::filesystem::create_symlink("/dev/zero", d + "zero.mp3");
  test::writeWav(d + "real.wav", test::sine(440, 0.5, 0.5), 2, 44100);

  for (const char* name : {"fifo.mp3", "held.mp3", "tty.mp3", "zero.mp3"}) {
    SCOPED_TRACE(name);
    const std::string file = d + name;
    // A read that blocks would hold them for the 30 s time-out.
    expectDecodesFail(file, "afconvert: код 1", std::chrono::seconds(5));
    auto lead =
        bounded([file] { return std::to_string(mp3LeadSeconds(file)); }, std::chrono::seconds(10));
    ASSERT_TRUE(lead) << "lead still being read";
    EXPECT_EQ(lead->text, std::to_string(0.0));
    EXPECT_EQ(decodePCM(d + "real.wav", 2, 44100).size(), 2u * 22050);
  }
  ::close(writer);
  ::close(pty);
  EXPECT_TRUE(tmpEmpty());
}

// A file on a share whose server stopped answering, named as it is or through a link: its decode
// and its waveform fail with the time-out by their deadline, the first look at the file
// included, and a local file decodes beside them.
TEST_F(PcmDecoderTest, AFileWhoseLookUpNeverAnswersTimesOut) {
  test::HungMount mount;
  if (!mount.ok()) GTEST_SKIP() << "no FUSE mount here (needs root and /dev/fuse)";
  setConverterSettings({.program = "", .timeoutSeconds = 1});
  const std::string linked = dir_ / "linked.mp3", local = dir_ / "real.wav";
  std::filesystem::create_symlink(mount.path("stuck-b.mp3"), linked);
  test::writeWav(local, test::sine(440, 0.5, 0.5), 2, 44100);
  for (const std::string& file : {mount.path("stuck-a.mp3"), linked}) {
    SCOPED_TRACE(file);
    // Twice the time-out and 2 s at the most, as any decode.
    expectDecodesFail(file, "afconvert: таймаут", std::chrono::seconds(4));
    EXPECT_EQ(decodePCM(local, 2, 44100).size(), 2u * 22050);
  }
}

// A decode stuck in one call of the decoding module ends by its deadline all the same and gives
// its slot back; while as many are stuck as may run at once, the converter program decodes;
// once they have ended, the module is used again.
TEST_F(PcmDecoderTest, StuckDecodesEndByTheDeadlineAndFreeTheirSlots) {
  const std::string release = dir_ / "release", log = dir_ / "fallback.log";
  ::setenv("STUCK_DECODER_RELEASE", release.c_str(), 1);
  const std::string fallback = dir_ / "fallback";
  test::writeScript(fallback, "echo run >> '" + log + "'; exec /usr/bin/ffmpeg \"$@\"");
  const std::string wav = dir_ / "stuck.wav";
  test::writeWav(wav, test::sine(440, 0.5, 0.5), 2, 44100);
  // Short enough to see the deadline, then long enough for the converter on a loaded machine.
  auto stuckModule = [&](double timeout) {
    setConverterSettings({.program = "",
                          .timeoutSeconds = timeout,
                          .maxParallel = 2,
                          .fallbackProgram = fallback,
                          .module = STUCK_DECODER});
  };
  stuckModule(0.4);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto r = bounded([wav] { return decodeText([&] { decodePCM(wav, 2, 44100); }); },
                     std::chrono::seconds(10));
    ASSERT_TRUE(r) << "decode still running";
    EXPECT_EQ(r->text, "afconvert: таймаут");
    // The module would hold it for a minute.
    EXPECT_LT(r->took, std::chrono::seconds(5));
  }
  EXPECT_FALSE(std::filesystem::exists(log));
  // Two stuck, two slots: the next decodes go to the converter program and work.
  stuckModule(20);
  for (int i = 0; i < 2; ++i) {
    auto r = bounded(
        [wav] {
          return decodeText([&] {
            if (decodePCM(wav, 2, 44100).size() != 2u * 22050) throw MediaError("short");
          });
        },
        std::chrono::seconds(20));
    ASSERT_TRUE(r) << "decode still running";
    EXPECT_EQ(r->text, "no error");
  }
  EXPECT_TRUE(std::filesystem::exists(log));
  // Let go, the stuck calls end; the module is in use again (it fails with 7).
  std::ofstream(release) << "";
  std::string text;
  for (int i = 0; i < 100 && text != "afconvert: код 7"; ++i) {
    text = decodeText([&] { decodePCM(wav, 2, 44100); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(text, "afconvert: код 7");
  ::unsetenv("STUCK_DECODER_RELEASE");
  EXPECT_TRUE(tmpEmpty());
}

// Without the decoding module the converter program decodes, as before there was a module.
TEST_F(PcmDecoderTest, MissingModuleLeavesDecodesToTheConverterProgram) {
  const std::string log = dir_ / "fallback.log", fallback = dir_ / "fallback";
  test::writeScript(fallback, "echo run >> '" + log + "'; exec /usr/bin/ffmpeg \"$@\"");
  std::mt19937 rng(9);
  std::vector<int16_t> samples(2 * 4410);
  for (auto& v : samples) v = int16_t(rng());
  test::writeWav(dir_ / "in.wav", samples, 2, 44100);
  setConverterSettings(
      {.program = "", .fallbackProgram = fallback, .module = dir_ / "no-module.so"});
  EXPECT_EQ(decodePCM(dir_ / "in.wav", 2, 44100), samples);
  EXPECT_EQ(decodeText([&] { decodePCM(dir_ / "missing.wav", 2, 44100); }), "afconvert: код 1");
  std::ifstream in(log);
  int runs = 0;
  for (std::string line; std::getline(in, line);) ++runs;
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(tmpEmpty());
}

// The time-out is the file's: a module whose loading takes longer than it (a cold start on a busy
// machine) still decodes the first file. A copy of its own, so that this process loads it now.
TEST_F(PcmDecoderTest, LoadingTheModuleIsNotChargedToTheFirstDecode) {
  const std::string module = dir_ / "slow-loading.so", release = dir_ / "release";
  std::filesystem::copy_file(STUCK_DECODER, module);
  std::ofstream(release) << "";
  ::setenv("STUCK_DECODER_RELEASE", release.c_str(), 1);
  ::setenv("STUCK_DECODER_LOAD_MS", "1500", 1);
  setConverterSettings({.program = "", .timeoutSeconds = 1, .module = module});
  const std::string file = dir_ / "stuck.wav";
  test::writeWav(file, test::sine(440, 0.5, 0.5), 2, 44100);
  const auto start = std::chrono::steady_clock::now();
  // Released, the module answers at once with its failure: the decode ran to its answer.
  EXPECT_EQ(decodeText([&] { decodePCM(file, 2, 44100); }), "afconvert: код 7");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  ::unsetenv("STUCK_DECODER_LOAD_MS");
  ::unsetenv("STUCK_DECODER_RELEASE");
}

// The wait for a decode slot has a deadline too (the time-out and 2 s). With one slot, a 3 s
// time-out and a converter that hangs, of four callers at once the first decodes until 3 s and
// the second from then until 6 s; the other two give up waiting at 5 s without a run. Without
// that deadline all four would run, the last ending at 12 s.
TEST_F(PcmDecoderTest, WaitingForASlotEndsByTheDeadline) {
  const std::string fake = dir_ / "hang.sh", log = dir_ / "runs.log";
  test::writeScript(fake, "echo run >> '" + log + "'; exec sleep 30");
  setConverterSettings({.program = fake, .timeoutSeconds = 3.0, .maxParallel = 1});
  std::vector<std::optional<Ended>> ended(4);
  std::vector<std::thread> callers;
  const std::string file = dir_ / "x.wav";
  for (std::size_t i = 0; i < ended.size(); ++i)
    callers.emplace_back([&, i] {
      ended[i] = bounded([file] { return decodeText([&] { decodePCM(file, 2, 44100); }); },
                         std::chrono::seconds(30));
    });
  for (auto& t : callers) t.join();
  for (const auto& e : ended) {
    ASSERT_TRUE(e) << "decode still running";
    EXPECT_EQ(e->text, "afconvert: таймаут");
    // What decodePCM promises: twice the time-out and 2 s.
    EXPECT_LT(e->took, std::chrono::seconds(8));
  }
  std::ifstream in(log);
  int runs = 0;
  for (std::string line; std::getline(in, line);) ++runs;
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(tmpEmpty());
}

}  // namespace
}  // namespace marovek
