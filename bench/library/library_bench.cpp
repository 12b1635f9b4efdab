// Parsing a 50,000-track "database V2" against reading the file and decoding its texts alone,
// and sorting 50,000 track rows by BPM and by key against a plain sort of precomputed numbers.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <string>
#include <vector>

#include "tools/core/library/CrateReader.h"
#include "tools/core/library/Database.h"
#include "tools/core/library/Files.h"
#include "tools/core/library/Records.h"
#include "tools/core/library/Sort.h"

namespace {

using namespace marovek::Library;
using Clock = std::chrono::steady_clock;

const std::string& databaseFile() {
  // LIBRARY_BENCH_HOME comes from outside the source as a string macro, and the file must already
  // exist there.
  static const std::string file = std::string(LIBRARY_BENCH_HOME) + "/Music/_Serato_/database V2";
  return file;
}

// The floor of any reader: the bytes from disk and every text payload decoded to its own string.
size_t readAndDecode() {
  // A file that can't be read turns into an empty string, which yields no records and a count of
  // 0.
  const std::string bytes = readFile(databaseFile()).value_or(std::string());
  size_t chars = 0;
  eachRecord(bytes, [&](std::string_view tag, std::string_view payload) {
    if (tag != "otrk") return;
    eachRecord(payload, [&](std::string_view sub, std::string_view p) {
      // Fields whose tag starts with t hold text; pfil is text too but lacks that letter, so it is
      // named separately. Summing the lengths gives the decoding a result that is used.
      if (sub[0] == 't' || sub == "pfil") chars += utf16(p).size();
    });
  });
  return chars;
}

// Reads the file itself so that both sides of the ratio include the disk read. The bytes are gone
// on return, so the Database must not keep views into them.
Database parse() {
  const std::string bytes = readFile(databaseFile()).value_or(std::string());
  return parseDatabase(bytes);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_DatabaseV2(benchmark::State& state) {
  Clock::duration reference{}, parsing{};
  size_t tracks = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // The reference goes first in every iteration, so if the file isn't in the system's cache yet,
    // this side pays for loading it.
    benchmark::DoNotOptimize(readAndDecode());
    const auto t1 = Clock::now();
    Database db = parse();
    const auto t2 = Clock::now();
    tracks = db.order.size();
    benchmark::DoNotOptimize(tracks);  // freeing the result is not part of parsing
    reference += t1 - t0;
    parsing += t2 - t1;
  }
  state.counters["tracks"] = double(tracks);
  state.counters["parse_ms"] = 1000 * seconds(parsing) / double(state.iterations());
  state.counters["reference_ms"] = 1000 * seconds(reference) / double(state.iterations());
  // Both sums cover the same iterations, so the count cancels out: 60 ms of parsing over 20 ms of
  // reference gives 3.
  state.counters["ratio"] = seconds(parsing) / seconds(reference);  // goal: at most 3
}
BENCHMARK(BM_DatabaseV2)->Unit(benchmark::kMillisecond);

void sortBench(benchmark::State& state, const char* col) {
  // Set before allTracks() is called, and nothing here restores it afterwards.
  ROOT() = std::string(LIBRARY_BENCH_HOME) + "/Music/_Serato_/";
  std::vector<Track> rows = allTracks();
  // Reference: the same rows ordered by one precomputed number each.
  std::vector<double> number(rows.size());
  // The remainder leaves fewer than 1,000 distinct values, so many rows tie: n = 3 and n = 1000
  // both give 3.
  for (size_t i = 0; i < rows.size(); ++i) number[i] = double(rows[i].n % 997);
  Clock::duration reference{}, sorting{};
  for (auto _ : state) {
    // Copied before the clock starts, because the reference moves the rows out and rows itself
    // must stay intact for the next iteration.
    std::vector<Track> copy = rows;
    std::vector<size_t> idx(rows.size());
    const auto t0 = Clock::now();
    std::iota(idx.begin(), idx.end(), size_t{0});
    std::sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
      // Ties fall back to the original index, which gives std::sort one definite order although it
      // isn't stable.
      return number[a] != number[b] ? number[a] < number[b] : a < b;
    });
    std::vector<Track> plain;
    plain.reserve(rows.size());
    // Moving whole rows into place belongs to the reference, since sortTracks also has to deliver
    // reordered rows and not just indexes.
    for (size_t i : idx) plain.push_back(std::move(copy[i]));
    benchmark::DoNotOptimize(plain.data());
    const auto t1 = Clock::now();
    // The moves above left copy hollow, so it is refilled between t1 and t2, where neither side is
    // charged for it.
    copy = rows;
    const auto t2 = Clock::now();
    sortTracks(copy, Sort{col, false, std::nullopt});
    benchmark::DoNotOptimize(copy.data());
    const auto t3 = Clock::now();
    reference += t1 - t0;
    sorting += t3 - t2;
  }
  state.counters["tracks"] = double(rows.size());
  state.counters["sort_ms"] = 1000 * seconds(sorting) / double(state.iterations());
  state.counters["ratio"] = seconds(sorting) / seconds(reference);
}

// The column name is all that differs between the two benchmarks; the reference sorts by the same
// numbers in both.
void BM_SortByBpm(benchmark::State& state) { sortBench(state, "bpm"); }
void BM_SortByKey(benchmark::State& state) { sortBench(state, "key"); }
BENCHMARK(BM_SortByBpm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortByKey)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
