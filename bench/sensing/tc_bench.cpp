// The timecode decoder on 8 stereo pairs of generated timecode at 48 kHz, one second each,
// fed in 1024-frame buffers. The reference in the same run is a plain zero-crossing counter
// over the same samples. Reported: "ratio", the decoder's time over the counter's (goal: at
// most 20), and "realtime", seconds of 8-pair audio decoded per second on one core (goal: at
// least 10).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <numbers>
#include <vector>

#include "tools/core/sensing/TCDecoder.h"

using namespace marovek;

namespace {

constexpr int PAIRS = 8, SR = 48000, FRAMES = SR, BUF = 1024;

struct Audio {
  std::vector<std::vector<float>> l, r;
};

const Audio& audio() {
  static const Audio a = [] {
    Audio a;
    for (int p = 0; p < PAIRS; ++p) {
      const double speed = (p % 2 ? -1 : 1) * (0.9 + 0.05 * p);
      std::vector<float> l(FRAMES), r(FRAMES);
      for (int i = 0; i < FRAMES; ++i) {
        const double ph = 2 * std::numbers::pi * 1000 * speed * i / SR;
        l[i] = static_cast<float>(0.5 * std::sin(ph));
        r[i] = static_cast<float>(0.5 * std::cos(ph));
      }
      a.l.push_back(std::move(l));
      a.r.push_back(std::move(r));
    }
    return a;
  }();
  return a;
}

void decode() {
  const Audio& a = audio();
  std::vector<TCDecoder> decs;
  for (int p = 0; p < PAIRS; ++p) decs.emplace_back(SR);
  for (int at = 0; at < FRAMES; at += BUF) {
    const int n = std::min(BUF, FRAMES - at);
    for (int p = 0; p < PAIRS; ++p)
      benchmark::DoNotOptimize(decs[p].feed(a.l[p].data() + at, a.r[p].data() + at, n));
  }
}

void count() {
  const Audio& a = audio();
  long crossings = 0;
  for (int at = 0; at < FRAMES; at += BUF) {
    const int n = std::min(BUF, FRAMES - at);
    for (int p = 0; p < PAIRS; ++p)
      for (const auto* ch : {&a.l[p], &a.r[p]})
        for (int i = at + 1; i < at + n; ++i) crossings += ((*ch)[i - 1] < 0) != ((*ch)[i] < 0);
  }
  benchmark::DoNotOptimize(crossings);
}

// Processor time of this thread, best of several runs: on a shared machine the wall clock
// also counts the time other programs held the core.
template <class F>
double seconds(F f) {
  auto now = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  };
  double best = 1e300;
  for (int i = 0; i < 9; ++i) {
    const double t0 = now();
    f();
    best = std::min(best, now() - t0);
  }
  return best;
}

void BM_DecodeEightPairs(benchmark::State& state) {
  (void)audio();
  for (auto _ : state) decode();
  const double mine = seconds(decode), ref = seconds(count);
  state.counters["ratio"] = mine / ref;
  state.counters["realtime"] = 1.0 / mine;
}

BENCHMARK(BM_DecodeEightPairs)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
