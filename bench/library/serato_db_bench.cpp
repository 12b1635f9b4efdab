// Serato's SQLite library and the row alignment, each against a reference in the same run:
// - a 50,000-row list read through Serato's collation index by SeratoDB::tracks, against the same
//   SELECT stepped with the raw sqlite3 API into plain structs (goal: ratio at most 2);
// - the in-memory natural sort of 50,000 text keys, against SQLite's ORDER BY … COLLATE
//   serato_asset_string_comparator on the same rows (goal: ratio at most 0.5);
// - alignRows of 30 rows on a 2,000-row panel, cold (a fresh cache: goal at most 20 ms) and
//   with a warm cache (goal: no slower than cold).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/core/library/Align.h"
#include "tools/core/library/SeratoDB.h"
#include "tools/core/library/SeratoRows.h"

namespace {

using marovek::SeratoDB;
using Clock = std::chrono::steady_clock;

std::string masterFile() {
  // LIBRARY_MASTER_HOME is a string macro supplied by the build; the rest is the path below a home
  // folder on macOS.
  return std::string(LIBRARY_MASTER_HOME) +
         "/Library/Application Support/Serato/Library/master.sqlite";
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The reference: the same statement, its columns copied into plain structs.
struct Plain {
  int64_t a, lo;
  std::string t, ar, k, c, path, fn;
  double b;
  int64_t p, miss;
};

std::string text(sqlite3_stmt* st, int c) {
  // The text must be fetched before its byte count, since fetching may convert the value to UTF-8
  // and change its length. SQL NULL comes back as a null pointer and becomes an empty string.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
  return p ? std::string(p, size_t(sqlite3_column_bytes(st, c))) : std::string();
}

size_t rawTracks(sqlite3* db, sqlite3_stmt* st) {
  std::vector<Plain> rows;
  while (sqlite3_step(st) == SQLITE_ROW) {
    // The initialisers follow the field order of Plain, not the column order: the double in column
    // 4 comes after all the strings. Changing the struct or the SELECT means matching these
    // numbers again.
    rows.push_back({sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1), text(st, 2),
                    text(st, 3), text(st, 5), text(st, 6), text(st, 9), text(st, 10),
                    sqlite3_column_double(st, 4), sqlite3_column_int64(st, 7),
                    sqlite3_column_int64(st, 8)});
  }
  // Rewinds the statement for the next iteration and ends its read transaction, which would
  // otherwise stay open if stepping stopped early.
  sqlite3_reset(st);
  (void)db;
  return rows.size();
}

sqlite3* openRaw() {
  sqlite3* db = nullptr;
  // NOMUTEX drops SQLite's own locking, so this connection must not be used by two threads at
  // once. The caller has to close it.
  sqlite3_open_v2(masterFile().c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  // Must come before any statement that names the collation is prepared, or the prepare fails. The
  // function is SeratoDB's own comparator, so the raw side orders text by the same rule.
  sqlite3_create_collation_v2(db, "serato_asset_string_comparator", SQLITE_UTF8, nullptr,
                              &SeratoDB::seratoCompare, nullptr);
  return db;
}

void BM_TracksThroughSeratosIndex(benchmark::State& state) {
  auto db = SeratoDB::init(masterFile());
  sqlite3* raw = openRaw();
  // INDEXED BY makes the prepare fail if that index can't serve the query, instead of quietly
  // falling back to a scan and a sort. The column positions here are the ones rawTracks reads by
  // number.
  const std::string sql =
      "SELECT x.asset_id a, x.list_order lo, s.name t, s.artist ar, s.bpm b, s.key k, s.comments "
      "c, s.dj_recently_played p, s.is_missing miss, s.portable_id path, s.file_name fn FROM "
      "\"list_all\" x INDEXED BY \"idx_all\" JOIN asset s ON s.id = x.asset_id WHERE "
      "x.is_visible = 1 ORDER BY x.\"primary_sort\" COLLATE serato_asset_string_comparator ASC, "
      "x.\"list_order\"";
  sqlite3_stmt* st = nullptr;
  // Compiled once outside the loop, so the reference measures stepping and copying but not SQL
  // parsing.
  sqlite3_prepare_v2(raw, sql.c_str(), -1, &st, nullptr);
  Clock::duration reference{}, reading{};
  size_t n = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(rawTracks(raw, st));
    const auto t1 = Clock::now();
    // The returned rows are a temporary that is freed before t2, just as rawTracks frees its
    // vector before t1, so both sides include the release.
    n = db->tracks("list_all", "idx_all").size();
    const auto t2 = Clock::now();
    reference += t1 - t0;
    reading += t2 - t1;
  }
  // The statement goes first: sqlite3_close refuses to close a connection that still has an
  // unfinalised one.
  sqlite3_finalize(st);
  sqlite3_close(raw);
  state.counters["rows"] = double(n);
  state.counters["approx"] = db->orderApprox;
  state.counters["tracks_ms"] = 1000 * seconds(reading) / double(state.iterations());
  state.counters["reference_ms"] = 1000 * seconds(reference) / double(state.iterations());
  state.counters["ratio"] = seconds(reading) / seconds(reference);  // goal: at most 2
}
BENCHMARK(BM_TracksThroughSeratosIndex)->Unit(benchmark::kMillisecond);

void BM_NaturalSortInMemory(benchmark::State& state) {
  auto db = SeratoDB::init(masterFile());
  std::vector<std::string> names;
  // The NOT NULL filter matters to the std::get below, which throws if the value is held as
  // anything but a string. Loading happens here so that the in-memory side starts from ready
  // strings.
  for (const auto& r : db->all("SELECT name FROM asset WHERE name IS NOT NULL"))
    names.push_back(std::get<std::string>(r.at("name")));
  sqlite3* raw = openRaw();
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(raw,
                     "SELECT name FROM asset WHERE name IS NOT NULL ORDER BY name COLLATE "
                     "serato_asset_string_comparator",
                     -1, &st, nullptr);
  Clock::duration reference{}, sorting{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // Rows are only counted and the name is never fetched, which leaves SQLite's ordering and row
    // reading as the cost of the reference.
    size_t rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) ++rows;
    sqlite3_reset(st);
    benchmark::DoNotOptimize(rows);
    const auto t1 = Clock::now();
    std::vector<marovek::serato::NaturalKey> keys;
    keys.reserve(names.size());
    // Building the keys is timed along with the sort, because it is work the in-memory way needs
    // and SQLite's comparator does without.
    for (const auto& s : names) keys.push_back(marovek::serato::naturalKey(s));
    std::vector<size_t> pos(names.size());
    std::iota(pos.begin(), pos.end(), size_t{0});
    // Sorts 8-byte positions rather than moving the keys. Names that compare equal keep the order
    // they were read in, as stable_sort guarantees.
    std::stable_sort(pos.begin(), pos.end(), [&](size_t a, size_t b) {
      return marovek::serato::compare(keys[a], keys[b]) < 0;
    });
    benchmark::DoNotOptimize(pos.data());
    const auto t2 = Clock::now();
    reference += t1 - t0;
    sorting += t2 - t1;
  }
  sqlite3_finalize(st);
  sqlite3_close(raw);
  state.counters["keys"] = double(names.size());
  state.counters["sort_ms"] = 1000 * seconds(sorting) / double(state.iterations());
  state.counters["reference_ms"] = 1000 * seconds(reference) / double(state.iterations());
  state.counters["ratio"] = seconds(sorting) / seconds(reference);  // goal: at most 0.5
}
BENCHMARK(BM_NaturalSortInMemory)->Unit(benchmark::kMillisecond);

void BM_AlignWarmCache(benchmark::State& state) {
  using namespace marovek::Library;
  const char* words[] = {"House", "Techno", "Deep", "Disco", "Garage", "Acid", "Minimal",
                         "Trance", "Breaks", "Dub"};
  std::vector<Crate> list;
  // Names draw on 100 word pairs, so many look alike, and the number keeps each unique. For k =
  // 1234 the words are at 4 and 123 % 10 = 3, giving "Garage Disco 1234" with id "c1234".
  for (int k = 0; k < 2000; ++k) {
    std::string name = words[k % 10];
    name.append(" ").append(words[(k / 10) % 10]).append(" ").append(std::to_string(k));
    std::string id = "c";
    id += std::to_string(k);
    list.emplace_back(std::move(id), std::move(name));
  }
  std::vector<Row> rows;
  // The rows take the names of crates 1200 to 1229 unchanged, so each has an exact match in the
  // list, in the same order. The third value climbs in steps of 20, from 100 to 680. The list must
  // hold at least 1,230 crates for these indexes.
  for (int k = 0; k < 30; ++k) rows.push_back({list[size_t(1200 + k)].name, 10, 100.0 + 20 * k, 0});
  Clock::duration cold{}, warm{};
  std::unordered_map<std::string, double> cache;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // A new map per iteration keeps this side cold; one declared outside the loop would be warm
    // from the second iteration on.
    std::unordered_map<std::string, double> fresh;
    benchmark::DoNotOptimize(alignRows(rows, 200, list, fresh, std::nullopt));
    const auto t1 = Clock::now();
    // Fills the lasting cache between t1 and t2, outside both timings. Once it holds entries this
    // step is skipped, so later iterations go straight to the warm call.
    if (cache.empty()) alignRows(rows, 200, list, cache, std::nullopt);
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(alignRows(rows, 200, list, cache, std::nullopt));
    const auto t3 = Clock::now();
    cold += t1 - t0;
    warm += t3 - t2;
  }
  state.counters["warm_ms"] = 1000 * seconds(warm) / double(state.iterations());
  state.counters["cold_ms"] = 1000 * seconds(cold) / double(state.iterations());
  // Unlike the other ratios here, this sets the code against itself: 2 ms warm over 8 ms cold
  // gives 0.25.
  state.counters["ratio"] = seconds(warm) / seconds(cold);  // goal: at most 1
}
BENCHMARK(BM_AlignWarmCache)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
