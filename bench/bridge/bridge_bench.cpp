// Lateness of the step clock's hits (299 bpm, 4 sub-steps, 8 tracks) against a bare loop that
// sleeps with clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME) to the same sub-step deadlines,
// in the same run. Reported as p50 and p99 in milliseconds and the ratio clock p99 / bare p99
// (goals: clock p99 at most 0.25 ms and not above the bare loop's).
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "bridge/StepClock.h"
#include "platform/Clock.h"

namespace marovek::bridge {
namespace {

constexpr double BPM = 299;
constexpr double SUB_MS = 60000.0 / BPM / 4 / 4;
constexpr auto SPAN = std::chrono::seconds(3);

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

std::vector<double> clockLateness() {
  std::mutex mu;
  std::vector<double> late;
  double t0 = 0;
  std::atomic<bool> started{false};
  StepClock clock(
      [&](int track, bool) {
        double now = hrMs();
        if (track != 0 || !started) return;  // one sample per sub-step
        std::lock_guard lock(mu);
        double k = std::round((now - t0) / SUB_MS);
        late.push_back(now - (t0 + k * SUB_MS));
      },
      [](int) {}, [](int) {});
  clock.setPattern([](SeqPattern& p) {
    for (auto& row : p.tracks)
      for (auto& s : row) s = {true, false, 4, 0};
  });
  clock.setBpm(BPM);
  clock.start(std::nullopt);
  t0 = clock.t0();
  started = true;
  std::this_thread::sleep_for(SPAN);
  clock.stop();
  std::lock_guard lock(mu);
  return late;
}

std::vector<double> bareLateness() {
  std::vector<double> late;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  double t0 = now.tv_sec * 1e3 + now.tv_nsec / 1e6 + 5;
  int n = static_cast<int>(std::chrono::duration<double, std::milli>(SPAN).count() / SUB_MS);
  for (int k = 0; k < n; ++k) {
    double at = t0 + k * SUB_MS;
    timespec ts{static_cast<time_t>(at / 1e3),
                static_cast<long>(std::fmod(at, 1e3) * 1e6)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    clock_gettime(CLOCK_MONOTONIC, &now);
    late.push_back(now.tv_sec * 1e3 + now.tv_nsec / 1e6 - at);
  }
  return late;
}

void BM_StepClockLateness(benchmark::State& state) {
  for (auto _ : state) {
    auto bare = bareLateness();
    auto clock = clockLateness();
    state.counters["bare_p50_ms"] = pct(bare, 0.5);
    state.counters["bare_p99_ms"] = pct(bare, 0.99);
    state.counters["clock_p50_ms"] = pct(clock, 0.5);
    state.counters["clock_p99_ms"] = pct(clock, 0.99);
    state.counters["p99_ratio"] = pct(clock, 0.99) / std::max(pct(bare, 0.99), 1e-6);
    state.counters["samples"] = static_cast<double>(clock.size());
  }
}
BENCHMARK(BM_StepClockLateness)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace marovek::bridge

BENCHMARK_MAIN();
