// Timing of one benchmark against a reference doing the same work in the same run, so the
// reported figure is a ratio that does not depend on the machine's speed.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

namespace marovek::bench {

// Nanoseconds per call of fn, the best of a few runs of at least 20 ms each.
inline double nsPerCall(const std::function<void()>& fn) {
  using clock = std::chrono::steady_clock;
  double best = 1e300;
  for (int round = 0; round < 3; ++round) {
    long calls = 0;
    auto t0 = clock::now();
    auto t = t0;
    do {
      fn();
      ++calls;
      t = clock::now();
    } while (t - t0 < std::chrono::milliseconds(20));
    best = std::min(best, std::chrono::duration<double, std::nano>(t - t0).count() / calls);
  }
  return best;
}

struct Times {
  double ours = 0, reference = 0;  // ns per call
};

// Runs `ours` as the benchmark's timed loop, then times the reference and ours alike.
inline Times against(benchmark::State& state, const std::function<void()>& ours,
                     const std::function<void()>& reference) {
  for (auto _ : state) ours();
  Times t;
  t.reference = nsPerCall(reference);
  t.ours = nsPerCall(ours);
  return t;
}

// The usual counters: "ratio" = our time / the reference's, and "<reference>_ns".
inline Times reportRatio(benchmark::State& state, const std::function<void()>& ours,
                         const std::function<void()>& reference, const std::string& name) {
  Times t = against(state, ours, reference);
  state.counters["ratio"] = t.ours / t.reference;
  state.counters[name + "_ns"] = t.reference;
  return t;
}

}  // namespace marovek::bench
