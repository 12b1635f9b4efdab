// The host watch's two polls against the tools they stand in for, in one run:
//   - running() against /usr/bin/pgrep -f with the same pattern (goal: 4 times faster);
//   - readLog() of 1 MiB of Serato's log against grep -E -c with the five patterns of its rules
//     (goal: faster) and against a bare read and memchr line split of the same bytes (goal:
//     within 3 times).
// Each benchmark times both sides in turn and reports their milliseconds and the ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "platform/Process.h"
#include "tools/core/Core.h"
#include "tools/core/host/SeratoHost.h"

namespace marovek {
namespace {

double msOf(const std::function<void()>& fn, int rounds) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() /
         rounds;
}

void report(benchmark::State& state, double ours, double ref, const char* refName) {
  state.counters["ours_ms"] = ours;
  state.counters[std::string(refName) + "_ms"] = ref;
  state.counters[std::string(refName) + "_over_ours"] = ref / ours;
}

void BM_RunningAgainstPgrep(benchmark::State& state) {
  const std::string pattern(SeratoHost::PGREP);
  double ours = 0, ref = 0;
  for (auto _ : state) {
    ours = msOf([] { benchmark::DoNotOptimize(SeratoHost::running()); }, 50);
    ref = msOf(
        [&] {
          benchmark::DoNotOptimize(Process::runTool("/usr/bin/pgrep", {"-f", pattern}));
        },
        50);
  }
  report(state, ours, ref, "pgrep");
}

// About 1 MiB of Serato-like log lines, a few of them the ones the rules look for.
std::string logText() {
  std::mt19937 r(19);
  const char* lines[] = {
      "I20240305 17:04:%02u [Application] Library loaded %u tracks",
      "I20240305 17:04:%02u [Audio] buffer %u frames, sample rate 48000",
      "I20240305 17:04:%02u [MIDI] polled %u endpoints, nothing new",
      "I20240305 17:04:%02u [Remote] status sent to session %u",
      "W20240305 17:04:%02u Hang Detected - Ongoing Audio Thread Duration: %u ms",
      "I20240305 17:04:%02u [Remote] RemoteManagement Pair: Client %u",  // a few clients
  };
  std::string out;
  char buf[160];
  while (out.size() < (1u << 20) - 200) {
    unsigned k = r() % 100;
    const char* f = k < 97 ? lines[k % 4] : lines[4 + k % 2];
    std::snprintf(buf, sizeof buf, f, r() % 60, k >= 97 && k % 2 ? r() % 4 : r() % 100000);
    out += buf;
    out += '\n';
  }
  return out;
}

void BM_ReadLogAgainstGrepAndMemchr(benchmark::State& state) {
  char tmpl[] = "/tmp/marovek-bench-host-XXXXXX";
  const std::string home = ::mkdtemp(tmpl);
  ::setenv("HOME", home.c_str(), 1);
  std::filesystem::create_directories(SeratoHost::LOGS());
  const std::string file = SeratoHost::LOGS() + "SeratoDJ.log";
  const std::string text = logText();
  std::ofstream(file, std::ios::binary) << text;

  auto core = Core::create("bench", false, false);
  core->log = [](std::string_view) {};
  auto host = std::make_shared<SeratoHost>(*core);
  host->wasRunning = true;
  auto read = [&] {
    host->slog = {};
    host->otherRemotes.clear();
    host->readLog();
    benchmark::DoNotOptimize(host->slog.offset);
  };
  const std::vector<std::string> grep = {
      "-E", "-c",
      "-e", "\\[Remote\\] RemoteManagement Pair: (.+)$",
      "-e", "Hang Detected - Ongoing .*Audio Thread.*Duration: [0-9]+ ms",
      "-e", "\\[Application\\] (.+) hardware connecting",
      "-e", "Activated JUCE audio device\\. Output: .+, Input: (.+) \\[CoreAudio\\]",
      "-e", "Invalid ACI message ID in identifier: [^[:space:]]+",
      file};
  auto split = [&] {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    std::string buf(1u << 20, '\0');
    ssize_t n = ::pread(fd, buf.data(), buf.size(), 0);
    ::close(fd);
    size_t lines = 0;
    const char* p = buf.data();
    const char* end = p + (n > 0 ? n : 0);
    while (const void* lf = std::memchr(p, '\n', static_cast<size_t>(end - p))) {
      ++lines;
      p = static_cast<const char*>(lf) + 1;
    }
    benchmark::DoNotOptimize(lines);
  };
  double ours = 0, g = 0, m = 0;
  for (auto _ : state) {
    ours = msOf(read, 20);
    g = msOf([&] { benchmark::DoNotOptimize(Process::runTool("/bin/grep", grep)); }, 20);
    m = msOf(split, 20);
  }
  report(state, ours, g, "grep");
  state.counters["memchr_ms"] = m;
  state.counters["ours_over_memchr"] = ours / m;
  std::filesystem::remove_all(home);
}

BENCHMARK(BM_RunningAgainstPgrep)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadLogAgainstGrepAndMemchr)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace marovek

BENCHMARK_MAIN();
