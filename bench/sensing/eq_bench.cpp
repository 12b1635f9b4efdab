// The EQ watcher's work per control change, for four source names (a built-in row found
// early, one found late, the fallback after every row, and no map at all): choosing the map
// and applying the change. The reference in the same run is std::regex_search, ignoring case,
// with the alternation of the 28 row names over the same names. Reported: "speedup", the
// reference's time over the watcher's (goal: at least 20).
#include <benchmark/benchmark.h>

#include <regex>
#include <string>
#include <vector>

#include "bench/Ratio.h"
#include "tools/core/sensing/EqWatch.h"

using namespace marovek;

namespace {

const std::vector<std::string> NAMES = {"DDJ-FLX4", "Numark Mixtrack Platinum FX MIDI", "DDJ-SB3",
                                        "Launchpad Mini MK3 LPMiniMK3 MIDI"};

std::regex alternation() {
  std::string pattern;
  for (const auto& p : EqWatch::PROFILES()) {
    if (!pattern.empty()) pattern += '|';
    for (char c : p.name) {
      if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos) pattern += '\\';
      pattern += c;
    }
  }
  return std::regex(pattern, std::regex::ECMAScript | std::regex::icase);
}

void BM_ChooseAndApply(benchmark::State& state) {
  auto w = EqWatch::make(false);
  w->listing = [] {
    std::vector<MidiEndpoint> list;
    for (size_t i = 0; i < NAMES.size(); ++i) {
      MidiEndpoint e;
      e.ref = static_cast<MidiRef>(i + 1);
      e.name = NAMES[i];
      list.push_back(e);
    }
    return list;
  };
  w->scan();
  // Channel 1, CC 7: a band of the first three maps; the value swings so every change applies.
  uint8_t v = 0;
  auto ours = [&] {
    for (MidiRef ref = 1; ref <= NAMES.size(); ++ref) {
      const uint8_t msg[3] = {0xB1, 7, v};
      w->handle(ref, msg);
    }
    v = static_cast<uint8_t>((v + 37) & 0x7F);
  };
  const std::regex re = alternation();
  auto reference = [&] {
    for (const auto& name : NAMES) benchmark::DoNotOptimize(std::regex_search(name, re));
  };
  const auto t = marovek::bench::against(state, ours, reference);
  state.counters["speedup"] = t.reference / t.ours;
  state.counters["watcher_ns"] = t.ours;
  state.counters["regex_ns"] = t.reference;
}

BENCHMARK(BM_ChooseAndApply);

}  // namespace

BENCHMARK_MAIN();
