// The preset editor's list rows and the selected track's shown values for 20 000 stored
// presets and 4 decks, against copying the 20 000 paths into a vector in the same run.
// Reports "ratio": rows time / copy time (goal: within 3; a per-row linear duplicate scan
// would be about 10 000). The rows are views into the list; the shown values are those of the
// selected track and one row's subtitle (written when the list shows it); a second run writes
// every row's subtitle, as a new fill of the list does.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/Ratio.h"
#include "tools/app/PresetRows.h"

namespace {

using marovek::app::PresetList;
using marovek::app::PresetRows;

PresetList library() {
  PresetList list;
  for (int i = 0; i < 20000; ++i)
    list.presets.push_back({"/Users/dj/Music/Serato Library/Artist " + std::to_string(i % 700) +
                                "/Track number " + std::to_string(i) + " (Extended Mix).mp3",
                            {-5, 0, 3, 7}, i % 8, i % 3 ? "8A" : "", std::nullopt});
  for (int d = 0; d < 4; ++d)
    list.decks.push_back({list.presets[size_t(d * 4999)].file, "Title " + std::to_string(d),
                          "Artist", "5A"});
  return list;
}

// allTexts: every row's subtitle is written too, as when the list is filled anew.
void presetRows(benchmark::State& state, bool allTexts) {
  const std::optional<PresetList> list = library();
  const PresetRows::Extra extra{{"/Users/dj/Music/added one.mp3", ""},
                                {list->presets[12345].file, "3B"}};
  const std::string selected = list->presets[19999].file;
  std::vector<std::string> paths;
  auto ours = [&] {
    PresetRows rows(list, extra);
    benchmark::DoNotOptimize(rows.items().data());
    benchmark::DoNotOptimize(rows.preset(selected));
    benchmark::DoNotOptimize(rows.deckOf(selected));
    benchmark::DoNotOptimize(rows.keyText(selected).size());
    benchmark::DoNotOptimize(rows.title(selected).size());
    benchmark::DoNotOptimize(rows.items().back().subtitle().size());
    if (allTexts)
      for (const auto& item : rows.items()) benchmark::DoNotOptimize(item.subtitle().size());
  };
  auto reference = [&] {
    paths.clear();
    paths.shrink_to_fit();
    paths.reserve(list->presets.size());
    for (const auto& p : list->presets) paths.push_back(p.file);
    benchmark::DoNotOptimize(paths.data());
  };
  PresetRows check(list, extra);
  if (check.items().size() != 20001) state.SkipWithError("unexpected rows");
  marovek::bench::reportRatio(state, ours, reference, "copy");
}

void BM_PresetRows(benchmark::State& state) { presetRows(state, false); }
void BM_PresetRowsAllSubtitles(benchmark::State& state) { presetRows(state, true); }

}  // namespace

BENCHMARK(BM_PresetRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PresetRowsAllSubtitles)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
