// The colour waveform against the converter alone, and the colour pass against a bare FFT.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>

#include "platform/Process.h"
#include "platform/Spawn.h"
#include "tools/media/FftwPlan.h"
#include "tools/media/Waveform.h"
#include "tools/media/WaveformColours.h"

namespace marovek {
namespace {

using Clock = std::chrono::steady_clock;

// A five-minute MP3, generated once into the build tree.
const std::string& track() {
  static const std::string path = [] {
    const std::string dir = std::string(MAROVEK_BINARY_DIR) + "/bench-data";
    std::filesystem::create_directories(dir);
    const std::string mp3 = dir + "/dsp_5min.mp3";
    if (!std::filesystem::exists(mp3)) {
      const std::string part = mp3 + ".part.mp3";
      const pid_t pid = Spawn::start(
          std::string(MAROVEK_SOURCE_DIR) + "/tests/fixtures/media/dsp_track.sh", {part, "300"});
      const auto st = Process::wait(pid);
      if (st && st->exited() && st->code == 0) std::filesystem::rename(part, mp3);
    }
    return mp3;
  }();
  return path;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The reference: the converter decoding the same file to nothing.
double nullDecode(const std::string& path) {
  Spawn::Options o;
  o.open(0, "/dev/null", O_RDONLY).open(1, "/dev/null", O_WRONLY).open(2, "/dev/null", O_WRONLY);
  const auto t0 = Clock::now();
  const pid_t pid = Spawn::start("/usr/bin/ffmpeg",
                                 {"-nostdin", "-protocol_whitelist", "file", "-i", "file:" + path,
                                  "-map", "0:a:0", "-f", "null", "-"},
                                 o);
  Process::wait(pid);
  return seconds(Clock::now() - t0);
}

void BM_WaveformVsNullDecode(benchmark::State& state) {
  const std::string& path = track();
  if (!std::filesystem::exists(path)) {
    state.SkipWithError("no track");
    return;
  }
  // The FFT plan is made once per process; the core pays for it at its first track.
  sharedRealFftPlan(1024);
  double reference = 0, waveform = 0;
  int cols = 0;
  for (auto _ : state) {
    reference += nullDecode(path);
    const auto t0 = Clock::now();
    const Waveform w = computeWaveform(path);
    const double t = seconds(Clock::now() - t0);
    waveform += t;
    cols = w.cols;
    state.SetIterationTime(t);
  }
  state.counters["cols"] = cols;
  state.counters["null_decode_s"] = reference / double(state.iterations());
  state.counters["ratio"] = waveform / reference;
}
BENCHMARK(BM_WaveformVsNullDecode)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ColourPassPerColumnVsFft(benchmark::State& state) {
  std::vector<int16_t> pcm(2 * 44100 * 10);
  for (std::size_t f = 0; f < pcm.size() / 2; ++f) {
    const double v = 0.3 * std::sin(2 * std::numbers::pi * 110 * double(f) / 44100) +
                     0.2 * std::sin(2 * std::numbers::pi * 3000 * double(f) / 44100);
    pcm[2 * f] = pcm[2 * f + 1] = int16_t(std::lround(v * 32767));
  }
  fftwf_plan plan = sharedRealFftPlan(1024);
  FftwBuffer<float> in(1024);
  FftwBuffer<fftwf_complex> out(513);
  for (int i = 0; i < 1024; ++i) in[i] = float(pcm[2 * i]) / 32768.0f;

  double colour = 0, fft = 0;
  std::size_t columns = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto colours = seratoWaveColors(pcm);
    const auto t1 = Clock::now();
    for (std::size_t c = 0; c < colours.size(); ++c) {
      fftwf_execute_dft_r2c(plan, in.get(), out.get());
      benchmark::DoNotOptimize(out[int(c % 513)][0]);
    }
    const auto t2 = Clock::now();
    colour += seconds(t1 - t0);
    fft += seconds(t2 - t1);
    columns += colours.size();
    state.SetIterationTime(seconds(t1 - t0));
  }
  state.counters["column_ns"] = 1e9 * colour / double(columns);
  state.counters["fft_ns"] = 1e9 * fft / double(columns);
  state.counters["ratio"] = colour / fft;
}
BENCHMARK(BM_ColourPassPerColumnVsFft)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace marovek

BENCHMARK_MAIN();
