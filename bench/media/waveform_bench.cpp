// The colour waveform as the user waits for it, against the converter decoding the same file
// to nothing (ffmpeg -nostdin -i <file> -f null -), run in turn in the same call so that the
// machine's drift hits both alike:
//   - the whole "MAROVEK Media waveform <file>" process, start-up included;
//   - the first track of a fresh process (as the core meets it): a new process times its first
//     computeWaveform, request to result;
//   - the colour pass per column against a bare FFT;
//   - tracks of 30 minutes and 3 hours (a DJ mix), whole process against the converter decoding
//     to what the waveform reads (-ac 2 -ar 44100), with the peak memory of each: the time and
//     the memory beyond the start-up's should grow with the length, the memory only by the
//     columns kept.
// The track is a five-minute 128 kbps MP3; the long ones repeat one minute of a mono 32 kbps MP3,
// made in a temporary folder each run. Each pair gives a ratio of wall times; the median is
// the figure, min and max show how noisy the machine was. CPU seconds are the processes' own
// (user + system, the converter included). A summary to quote is printed at the end.
//   bench_waveform [--pairs=N] [benchmark flags]      N pairs after a warm-up pair (default 7)
// For the two-core figure run it as `taskset -c 0,1 bench_waveform`: the children inherit the
// set, and the analysis sizes its threads from it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Process.h"
#include "platform/Spawn.h"
#include "tools/media/FftwPlan.h"
#include "tools/media/Waveform.h"
#include "tools/media/WaveformColours.h"

namespace marovek {
namespace {

using Clock = std::chrono::steady_clock;

int pairCount = 7;

// A five-minute 128 kbps MP3, generated once into the build tree.
const std::string& track() {
  static const std::string path = [] {
    const std::string dir = std::string(MAROVEK_BINARY_DIR) + "/bench-data";
    std::filesystem::create_directories(dir);
    const std::string mp3 = dir + "/dsp_5min_128k.mp3";
    if (!std::filesystem::exists(mp3)) {
      const std::string part = mp3 + ".part.mp3";
      const pid_t pid =
          Spawn::start(std::string(MAROVEK_SOURCE_DIR) + "/tests/fixtures/media/dsp_track.sh",
                       {part, "300", "128k"});
      const auto st = Process::wait(pid);
      if (st && st->exited() && st->code == 0) std::filesystem::rename(part, mp3);
    }
    return mp3;
  }();
  return path;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Run {
  double wall = 0, cpu = 0;
  double rssMb = 0;  // peak resident memory of the process and the children it waited for
  std::string out;  // what it printed, when asked for
};

// Runs a command to its end from outside: wall time from start to reaping, and its CPU time
// with that of every child it waited for.
Run run(const std::vector<std::string>& argv, bool keepOutput = false) {
  int p[2] = {-1, -1};
  if (keepOutput && ::pipe2(p, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (keepOutput)
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Run r;
  const auto t0 = Clock::now();
  pid_t pid = -1;
  const int err = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (keepOutput) {
    ::close(p[1]);
    char buf[256];
    for (ssize_t n; err == 0 && (n = ::read(p[0], buf, sizeof buf)) > 0;) r.out.append(buf, n);
    ::close(p[0]);
  }
  if (err != 0) return r;
  int status = 0;
  rusage use{};
  while (::wait4(pid, &status, 0, &use) < 0 && errno == EINTR) {
  }
  r.wall = seconds(Clock::now() - t0);
  auto sec = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
  r.cpu = sec(use.ru_utime) + sec(use.ru_stime);
  r.rssMb = double(use.ru_maxrss) / 1024;
  return r;
}

std::vector<std::string> nullDecode(const std::string& path) {
  return {"/usr/bin/ffmpeg", "-nostdin", "-i", path, "-f", "null", "-"};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2]
                                      : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One line per comparison, printed at the end.
std::vector<std::string> summary;

// Runs `a` and the null decode in turn, a warm-up pair first, and reports the pairs.
template <typename A>
void pairs(benchmark::State& state, const char* what, A a) {
  const std::string& path = track();
  if (!std::filesystem::exists(path)) {
    state.SkipWithError("no track");
    return;
  }
  a(), run(nullDecode(path));
  std::vector<double> ratio, cpuRatio, aWall, aCpu, bWall, bCpu;
  for (auto _ : state) {
    for (int i = 0; i < pairCount; ++i) {
      const auto [wall, cpu] = a();
      const Run b = run(nullDecode(path));
      ratio.push_back(wall / b.wall);
      cpuRatio.push_back(cpu / b.cpu);
      aWall.push_back(wall), aCpu.push_back(cpu), bWall.push_back(b.wall), bCpu.push_back(b.cpu);
    }
    state.SetIterationTime(median(aWall));
  }
  state.counters["ratio"] = median(ratio);
  state.counters["ratio_min"] = *std::min_element(ratio.begin(), ratio.end());
  state.counters["ratio_max"] = *std::max_element(ratio.begin(), ratio.end());
  state.counters["cpu_ratio"] = median(cpuRatio);
  state.counters["wall_s"] = median(aWall);
  state.counters["cpu_s"] = median(aCpu);
  state.counters["null_wall_s"] = median(bWall);
  state.counters["null_cpu_s"] = median(bCpu);
  char line[400];
  std::snprintf(line, sizeof line,
                "%-14s wall ratio %.2f (min %.2f, max %.2f); wall %.3f s vs %.3f s; "
                "CPU %.2f s vs %.2f s (ratio %.2f)",
                what, median(ratio), *std::min_element(ratio.begin(), ratio.end()),
                *std::max_element(ratio.begin(), ratio.end()), median(aWall), median(bWall),
                median(aCpu), median(bCpu), median(cpuRatio));
  summary.emplace_back(line);
}

void BM_WaveformProcessVsNullDecode(benchmark::State& state) {
  const std::string program = std::string(MAROVEK_BINARY_DIR) + "/bin/MAROVEK Media";
  pairs(state, "whole process", [&] {
    const Run r = run({program, "waveform", track()});
    return std::pair{r.wall, r.cpu};
  });
}
BENCHMARK(BM_WaveformProcessVsNullDecode)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// A fresh process of this program times its first waveform (see main) and prints it; its CPU
// time is the whole process's.
void BM_FirstTrackVsNullDecode(benchmark::State& state) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  pairs(state, "first track", [&] {
    const Run r = run({self, "--first-track", track()}, true);
    return std::pair{std::atof(r.out.c_str()), r.cpu};
  });
}
BENCHMARK(BM_FirstTrackVsNullDecode)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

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

// Tracks of `minutes` minutes, repeating one minute of a mono 32 kbps CBR MP3 without an Info
// frame; made once per run in a temporary folder, removed at exit.
struct LongTracks {
  std::string dir;
  std::string minute;
  LongTracks() {
    std::string tmpl = std::filesystem::temp_directory_path() / "bench-long-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return;
    dir = tmpl;
    const std::string piece = dir + "/minute.mp3";
    const Run made = run({"/usr/bin/ffmpeg",
                          "-nostdin",
                          "-loglevel",
                          "error",
                          "-y",
                          "-f",
                          "lavfi",
                          "-i",
                          "sine=f=440:d=60,volume=4",
                          "-ac",
                          "1",
                          "-c:a",
                          "libmp3lame",
                          "-b:a",
                          "32k",
                          "-write_xing",
                          "0",
                          "-id3v2_version",
                          "0",
                          piece});
    std::ifstream in(piece, std::ios::binary);
    if (made.wall > 0 && in) minute.assign(std::istreambuf_iterator<char>(in), {});
  }
  ~LongTracks() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  std::string track(int minutes) const {
    const std::string path = dir + "/" + std::to_string(minutes) + "min.mp3";
    if (!std::filesystem::exists(path)) {
      std::ofstream out(path, std::ios::binary);
      for (int m = 0; m < minutes; ++m) out << minute;
    }
    return path;
  }
};
const LongTracks& longTracks() {
  static const LongTracks tracks;
  return tracks;
}

// Per length: our wall and peak memory, for the growth line of the summary.
std::map<int, std::pair<double, double>> longRuns;

void BM_LongTrackVsDecode(benchmark::State& state) {
  // A smoke run (MAROVEK_BENCH_SMOKE) only shows that it runs: a thirtieth of each length.
  const bool smoke = std::getenv("MAROVEK_BENCH_SMOKE") != nullptr;
  const int minutes = smoke ? std::max(1, int(state.range(0)) / 30) : int(state.range(0));
  const LongTracks& tracks = longTracks();
  if (tracks.minute.empty()) {
    state.SkipWithError("no track");
    return;
  }
  const std::string path = tracks.track(minutes);
  const std::string program = std::string(MAROVEK_BINARY_DIR) + "/bin/MAROVEK Media";
  Run ours, reference;
  for (auto _ : state) {
    ours = run({program, "waveform", path}, true);
    reference = run(
        {"/usr/bin/ffmpeg", "-nostdin", "-i", path, "-ac", "2", "-ar", "44100", "-f", "null", "-"});
    state.SetIterationTime(ours.wall);
  }
  if (ours.out.rfind("{\"r\":", 0) != 0) {
    state.SkipWithError(("no waveform: " + ours.out.substr(0, 80)).c_str());
    return;
  }
  state.counters["ratio"] = ours.wall / reference.wall;
  state.counters["cpu_ratio"] = ours.cpu / reference.cpu;
  state.counters["wall_s"] = ours.wall;
  state.counters["decode_wall_s"] = reference.wall;
  state.counters["rss_mb"] = ours.rssMb;
  state.counters["decode_rss_mb"] = reference.rssMb;
  longRuns[minutes] = {ours.wall, ours.rssMb};
  char line[400];
  std::snprintf(line, sizeof line,
                "%3d min track  wall ratio %.2f; wall %.2f s vs %.2f s; CPU ratio %.2f; "
                "peak memory %.0f MB vs %.0f MB",
                minutes, ours.wall / reference.wall, ours.wall, reference.wall,
                ours.cpu / reference.cpu, ours.rssMb, reference.rssMb);
  summary.emplace_back(line);
  if (longRuns.size() == 2) {
    const auto& [shortWall, shortRss] = longRuns.begin()->second;
    const auto& [longWall, longRss] = longRuns.rbegin()->second;
    const double hours = double(longRuns.rbegin()->first - longRuns.begin()->first) / 60;
    const double lengths = double(longRuns.rbegin()->first) / longRuns.begin()->first;
    std::snprintf(line, sizeof line,
                  "long tracks    wall grew %.2f times for %.0f times the length; memory grew "
                  "%.0f MB per hour of audio",
                  longWall / shortWall, lengths, (longRss - shortRss) / hours);
    summary.emplace_back(line);
  }
}
BENCHMARK(BM_LongTrackVsDecode)
    ->Arg(30)
    ->Arg(180)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace marovek

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--first-track") {
    const auto t0 = marovek::Clock::now();
    const marovek::Waveform w = marovek::computeWaveform(argv[2]);
    std::printf("%.6f %d\n", marovek::seconds(marovek::Clock::now() - t0), w.cols);
    return 0;
  }
  // Our own flag goes before the benchmark library sees the rest.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--pairs="))
      marovek::pairCount = std::max(1, std::atoi(argv[i] + 8));
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!marovek::summary.empty()) {
    double after[3] = {0, 0, 0};
    ::getloadavg(after, 3);
    // On the error stream: the report on the output may be JSON, which text after it would spoil.
    std::fprintf(
        stderr,
        "\nMAROVEK Media waveform vs ffmpeg -nostdin -i <file> -f null -, %s\n"
        "%d pairs after a warm-up pair, medians; %d processors to run on; load average %.1f "
        "before, %.1f after\n",
        marovek::track().c_str(), marovek::pairCount, cpus, load[0], after[0]);
    for (const auto& line : marovek::summary) std::fprintf(stderr, "  %s\n", line.c_str());
  }
  return 0;
}
