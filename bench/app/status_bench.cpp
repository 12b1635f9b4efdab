// A /status body decoded into Status against a RapidJSON DOM parse of the same bytes, in the
// same run. Reports "ratio": Status time / RapidJSON time (goal: within 1.5).
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <string>

#include "bench/Ratio.h"
#include "shared/JS.h"
#include "tools/app/Status.h"

using marovek::JS;

namespace {

// A busy core's reply: two decks, a few phones and controllers, the pad table's colours.
std::string statusBody() {
  JS::Array devices, decks, pads, grid, grids;
  for (int i = 0; i < 4; ++i)
    devices.push_back(JS::Object{{"id", "device-" + std::to_string(i)},
                                 {"name", "Phone " + std::to_string(i)},
                                 {"trusted", true}, {"online", i % 2 == 0}, {"asked", false},
                                 {"requested", false}, {"seen", 1765700000000.0 + i},
                                 {"conn", "wifi"}});
  for (int i = 0; i < 2; ++i)
    decks.push_back(JS::Object{{"title", "Страна чудес (Extended Mix)"},
                               {"artist", "Artist Name feat. Another"}, {"bpm", 124.03},
                               {"waveform", true}, {"fa", JS::Array{0.1, 0.2, 0.3}}});
  for (int i = 0; i < 3; ++i) pads.emplace_back("Pad controller " + std::to_string(i));
  // Row r, column c holds r * 8 + c, so the grid is the numbers 0 to 63 in order: row 2, column 3
  // is 19.
  for (int r = 0; r < 8; ++r) {
    JS::Array row;
    for (int c = 0; c < 8; ++c) row.emplace_back(r * 8 + c);
    grid.emplace_back(std::move(row));
  }
  // Each pass copies the grid instead of moving it, since the body also uses it under "c". With
  // the four copies under "D" the reply carries five grids, 320 numbers in all.
  for (int g = 0; g < 4; ++g) grids.emplace_back(JS::Array(grid));
  JS eng = JS::Object{{"now", "native"}, {"available", true}, {"fellBack", false}};
  JS body = JS::Object{
      {"dir", "/home/dj/MAROVEK"},
      {"serato", JS::Object{{"running", true}, {"paired", true},
                            {"otherRemotes", JS::Array{}}, {"audioStuck", false}}},
      {"smcPad", true},
      {"pads", std::move(pads)},
      {"padRoles", JS::Object{{"Pad controller 0", "deck1"}, {"Pad controller 1", "deck2"}}},
      {"padColors", JS::Object{{"c", JS(grid)}, {"D", std::move(grids)}}},
      {"iphone", JS::Object{{"cable", true}, {"midi", true}, {"wifi", JS::Array{"10.0.0.7"}}}},
      {"devices", std::move(devices)},
      {"sampler", JS::Object{{"b", 0}, {"lv", JS::Array{0.5, 0.5}}}},
      {"mapping", JS::Object{{"installed", true}, {"consent", true}, {"theirs", 12},
                             {"conflicts", 0}}},
      {"decks", std::move(decks)},
      {"numDecks", 2},
      {"presets", 17},
      {"engine", JS::Object{{"bridge", eng}, {"link", eng}, {"media", eng}, {"core", eng}}}};
  return body.text();
}

void BM_StatusDecode(benchmark::State& state) {
  // Built once, outside both lambdas, so neither side's time includes making the text and both
  // parse the same bytes.
  const std::string text = statusBody();
  // The decoded Status is a temporary, so its destruction falls inside the timed call, as the
  // Document's does in the reference.
  auto ours = [&] { benchmark::DoNotOptimize(marovek::app::Status::decode(text).has_value()); };
  auto reference = [&] {
    rapidjson::Document d;
    // Full precision makes RapidJSON round decimals such as 124.03 correctly, which is slower than
    // its default number parsing.
    d.Parse<rapidjson::kParseFullPrecisionFlag>(text.c_str(), text.size());
    benchmark::DoNotOptimize(d.IsObject());
  };
  // One decode ahead of the timing: `ours` only looks at has_value(), so a rejected body would
  // otherwise pass unnoticed and the ratio would compare a failed decode with a full parse.
  if (!marovek::app::Status::decode(text)) state.SkipWithError("the body does not decode");
  marovek::bench::reportRatio(state, ours, reference, "rapidjson");
  // Set after reportRatio because that runs the timed loop. iterations() counts that loop's passes
  // only, not the extra calls nsPerCall makes for the ratio.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(BM_StatusDecode);

BENCHMARK_MAIN();
