// Parse and write of JS against RapidJSON on the same texts, in the same run. Each benchmark
// times JS and reports "ratio": JS time / RapidJSON time for the same work (goal: parse within
// 2, write within 1.5).
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <functional>
#include <string>

#include "bench/Ratio.h"
#include "shared/JS.h"

using marovek::JS;

namespace {

// One deck's state as the status reply and the phone see it.
JS deck(int n) {
  JS::Array cues, loops;
  // Numbers grow with i, so the eight records differ in value and digit count: position runs from
  // 12345 to 12345 + 7 * 7919 = 67778, and the middle colour from 68 to 75.
  for (int i = 0; i < 8; ++i)
    cues.push_back(JS::Object{{"index", i},
                              {"position", 12345 + i * 7919},
                              {"color", JS::Array{204, 68 + i, 12}},
                              {"name", "Cue " + std::to_string(i)}});
  for (int i = 0; i < 4; ++i)
    loops.push_back(JS::Object{
        {"index", i}, {"start", 30000 + i * 1000}, {"end", 34000 + i * 1000}, {"name", ""}});
  return JS::Object{{"deck", n},
                    {"title", "Страна чудес (Extended Mix)"},
                    {"artist", "Artist Name feat. Another"},
                    {"album", "Album of the year"},
                    {"path", "/Users/dj/Music/Collection/Artist Name - Track.mp3"},
                    {"bpm", 124.03},
                    {"key", "8A"},
                    {"length", 372.45306122448981},
                    {"position", 123.456789},
                    {"playing", true},
                    {"sync", false},
                    {"pitch", -0.0125},
                    {"volume", 0.87},
                    {"eq", JS::Array{0.5, 0.62, 0.41}},
                    {"cues", std::move(cues)},
                    {"loops", std::move(loops)},
                    {"loop", JS::Object{{"active", false}, {"start", nullptr}, {"end", nullptr}}},
                    {"beatgrid", JS::Array{0.0123, 124.03, 1.0}},
                    {"color", "#ff8800"}};
}

// About 1 MiB of request or settings body: many small records.
JS body() {
  JS::Array rows;
  std::string text;
  // The size check sees text as last measured, not the rows pushed since. The loop therefore ends
  // on a row count of the form 256 * m + 1, with the body just past 1 MiB by at most one batch of
  // rows.
  while (text.size() < (1u << 20)) {
    int i = static_cast<int>(rows.size());
    // Values vary by row so that no two records are alike. Row 705 gets bpm 90 + 5 / 10.0 = 90.5,
    // and a tag list whose last entry is true, as 705 divides by 3. The title and artist bring in
    // multi-byte characters and quotes that need escaping.
    rows.push_back(JS::Object{{"id", i},
                              {"title", "Track number " + std::to_string(i) + " — «ремикс»"},
                              {"artist", "Somebody \"quoted\" & co"},
                              {"bpm", 90 + (i % 700) / 10.0},
                              {"played", 1765000000000.0 + i * 1000},
                              {"tags", JS::Array{"house", "deep", i % 3 == 0}},
                              {"rating", i % 6}});
    // Measuring means serialising every row so far, so it is done once per 256 rows; doing it on
    // each push would make the build quadratic. JS(rows) works on a copy because rows must keep
    // growing.
    if (i % 256 == 0) text = JS(rows).text();
  }
  return JS(std::move(rows));
}

// Built on the first call and kept until the program ends, so the benchmarks can hold it by
// reference and repeated runs reuse the same bytes.
const std::string& deckText() {
  static const std::string t = deck(1).text();
  return t;
}
const std::string& bodyText() {
  static const std::string t = body().text();
  return t;
}

void rapidParse(const std::string& text) {
  rapidjson::Document d;
  // The full precision flag asks RapidJSON for correctly rounded doubles; its default mode is
  // quicker but can be off in the last digits, which would make the comparison uneven.
  d.Parse<rapidjson::kParseFullPrecisionFlag>(text.c_str(), text.size());
  // Just a sink for the optimiser, not a check: the deck text gives true, while the body text is
  // an array at its root and gives false.
  benchmark::DoNotOptimize(d.IsObject());
}

// The parsed value dies on return, so the timing covers freeing the tree as well as building it,
// as in rapidParse.
void jsParse(const std::string& text) {
  auto v = JS::parse(text);
  benchmark::DoNotOptimize(v.has_value());
}

void report(benchmark::State& state, const std::function<void()>& ours,
            const std::function<void()>& reference, size_t bytes) {
  marovek::bench::reportRatio(state, ours, reference, "rapidjson");
  // Read after reportRatio returns, so that the iteration count is the final one. Each iteration
  // counts as one pass over the text, whatever the two sides did with it.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void parse(benchmark::State& state, const std::string& text) {
  report(
      state, [&] { jsParse(text); }, [&] { rapidParse(text); }, text.size());
}

void write(benchmark::State& state, const std::string& text) {
  // Both trees are built before report starts timing, so only serialising is measured. The
  // dereference relies on the text being valid JSON, which holds for the texts JS itself wrote.
  JS v = *JS::parse(text);
  rapidjson::Document d;
  d.Parse<rapidjson::kParseFullPrecisionFlag>(text.c_str(), text.size());
  report(
      state,
      [&] {
        // A new string each round, matching the new StringBuffer on the other side, so both pay
        // for growing their output.
        std::string out = v.text();
        benchmark::DoNotOptimize(out.data());
      },
      [&] {
        rapidjson::StringBuffer sb;
        rapidjson::Writer<rapidjson::StringBuffer> w(sb);
        d.Accept(w);
        benchmark::DoNotOptimize(sb.GetString());
      },
      text.size());
}

void BM_ParseDeck(benchmark::State& s) { parse(s, deckText()); }
// bodyText() is evaluated as an argument, so the slow first build of the text finishes before any
// timing begins.
void BM_ParseBody1MiB(benchmark::State& s) { parse(s, bodyText()); }
void BM_WriteDeck(benchmark::State& s) { write(s, deckText()); }
void BM_WriteBody1MiB(benchmark::State& s) { write(s, bodyText()); }

BENCHMARK(BM_ParseDeck);
BENCHMARK(BM_ParseBody1MiB);
BENCHMARK(BM_WriteDeck);
BENCHMARK(BM_WriteBody1MiB);

}  // namespace

BENCHMARK_MAIN();
