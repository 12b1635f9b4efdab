// The database pass the navigator runs after each change of master.sqlite, on libraries laid out
// like the Serato simulator's (every crate its own list of the same 200 tracks, one location row
// per crate; groups of ten: a top-level crate with nine sub-crates), with 20, 140 and 500 crates.
// Each pass is measured against a reference in the same run: the plain SELECT of the active
// list's 200 rows joined to their tracks, stepped with the raw sqlite3 API ("ratio").
//
// - BM_PassOnNewList: the pass that takes a new crate over (nothing cached for it yet). What may
//   grow with the crate count is only SQLite scanning the membership table, for which the file
//   has no index (a few scans a pass); no work per membership row outside SQLite.
// - BM_PassSettling: the passes repeated while the new list settles (no commit since). Goal:
//   ratio at most 5 at every size.
//
// Each iteration's untimed part makes the writer (Serato's stand-in) switch the active list.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/core/library/SeratoDB.h"

namespace {

using marovek::SeratoDB;
using Clock = std::chrono::steady_clock;

constexpr int TRACKS = 200;
constexpr int64_t CRATE0 = 100;

void exec(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    fprintf(stderr, "fixture: %s\n", msg ? msg : "?");
    sqlite3_free(msg);
    std::abort();
  }
}

std::string listOf(int64_t id) { return "list_c" + std::to_string(id); }

// A schema-203 library of `crates` crates, written once per size into the temp folder.
std::string library(int crates) {
  static std::map<int, std::string> made;
  if (auto it = made.find(crates); it != made.end()) return it->second;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("marovek-sync-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / ("master-" + std::to_string(crates) + ".sqlite")).string();
  std::filesystem::remove(file);
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  std::string ctxCols =
      "id INTEGER PRIMARY KEY, source_type INTEGER, source_table TEXT, sort_index TEXT, "
      "is_active INTEGER, primary_sort_column TEXT, is_primary_sort_ascending INTEGER, "
      "secondary_sort_column TEXT, is_secondary_sort_ascending INTEGER, filter_raw_text TEXT";
  for (int i = 1; i <= 6; ++i) ctxCols += ", fallback_" + std::to_string(i) + "_sort_column TEXT";
  exec(db,
       "BEGIN; CREATE TABLE container (id INTEGER PRIMARY KEY, parent_id INTEGER, name TEXT, "
       "type INTEGER, list_order INTEGER, expanded INTEGER); "
       "CREATE TABLE location_connections (location_id INTEGER PRIMARY KEY, database_uri TEXT, "
       "show_when_disconnected INTEGER); "
       "CREATE TABLE location_container (id INTEGER PRIMARY KEY, container_id INTEGER, "
       "location_id INTEGER); "
       "CREATE TABLE container_asset (id INTEGER PRIMARY KEY, asset_id INTEGER, "
       "location_container_id INTEGER, list_order INTEGER); "
       "CREATE TABLE alias_container (id INTEGER PRIMARY KEY, container_id INTEGER, list_order "
       "INTEGER); "
       "CREATE TABLE asset (id INTEGER PRIMARY KEY, name TEXT, artist TEXT, bpm REAL, key TEXT, "
       "comments TEXT, genre TEXT, dj_recently_played INTEGER, is_missing INTEGER, portable_id "
       "TEXT, file_name TEXT); "
       "CREATE TABLE assetlist_context (" + ctxCols + "); "
       "CREATE TABLE selection_asset (assetlist_id INTEGER, asset_id INTEGER); "
       "PRAGMA user_version = 203; "
       "INSERT INTO location_connections VALUES (1, 'file:///', 0); "
       "INSERT INTO container VALUES (4, NULL, 'Prepare parent', 0, NULL, 0); "
       "INSERT INTO container VALUES (5, NULL, 'Crates root', 0, NULL, 0); "
       "INSERT INTO container VALUES (20, 4, 'Prepare', 0, NULL, 0); "
       "INSERT INTO location_container VALUES (20, 20, 1);");
  for (int t = 1; t <= TRACKS; ++t)
    exec(db, "INSERT INTO asset (id, name, artist, bpm, portable_id, file_name) VALUES (" +
                 std::to_string(t) + ", 'Track " + std::to_string(t) + "', 'Artist', 120, " +
                 "'Music/Track " + std::to_string(t) + ".mp3', 'Track " + std::to_string(t) +
                 ".mp3')");
  const std::string listCols =
      "id INTEGER PRIMARY KEY, asset_id INTEGER, list_order INTEGER, is_visible INTEGER, "
      "container_asset_id INTEGER, sort_name TEXT, sort_bpm REAL, primary_sort TEXT, "
      "secondary_sort TEXT, fallback_1_sort TEXT, fallback_2_sort TEXT, fallback_3_sort TEXT, "
      "fallback_4_sort TEXT, fallback_5_sort TEXT, fallback_6_sort TEXT";
  int64_t group = 0;
  for (int k = 0; k < crates; ++k) {
    const int64_t id = CRATE0 + k;
    const std::string c = std::to_string(id), list = listOf(id);
    if (k % 10 == 0) group = id;
    exec(db, "INSERT INTO container VALUES (" + c + ", " + (k % 10 == 0 ? "5" : std::to_string(group)) +
                 ", 'Crate " + c + "', 1, " + std::to_string(k) + ", " + (k % 10 == 0 ? "1" : "0") +
                 "); INSERT INTO location_container VALUES (" + c + ", " + c + ", 1); " +
                 "CREATE TABLE \"" + list + "\" (" + listCols + "); CREATE INDEX \"idx_" + list +
                 "\" ON \"" + list + "\" (list_order); " +
                 "INSERT INTO assetlist_context (id, source_type, source_table, sort_index, "
                 "is_active) VALUES (" + c + ", 6, '" + list + "', 'idx_" + list + "', 0)");
    for (int t = 1; t <= TRACKS; ++t) {
      const std::string ts = std::to_string(t);
      exec(db, "INSERT INTO container_asset (asset_id, location_container_id, list_order) VALUES (" +
                   ts + ", " + c + ", " + ts + "); INSERT INTO \"" + list +
                   "\" (asset_id, list_order, is_visible, container_asset_id, sort_name, "
                   "primary_sort) VALUES (" + ts + ", " + ts + ", 1, last_insert_rowid(), 'Track " +
                   ts + "', 'Track " + ts + "')");
    }
  }
  exec(db,
       "CREATE TABLE list_prepare (id INTEGER PRIMARY KEY, asset_id INTEGER, list_order INTEGER, "
       "is_visible INTEGER, container_asset_id INTEGER); INSERT INTO assetlist_context (id, "
       "source_type, source_table, sort_index, is_active) VALUES (40, 6, 'list_prepare', "
       "'idx_list_prepare', 0); COMMIT");
  sqlite3_close(db);
  return made[crates] = file;
}

// Serato's side: makes crate `k` the active list with its 10th track selected.
void activate(sqlite3* w, int k) {
  const std::string c = std::to_string(CRATE0 + k);
  exec(w, "BEGIN; UPDATE assetlist_context SET is_active = (id = " + c +
              "); DELETE FROM selection_asset; INSERT INTO selection_asset VALUES (" + c +
              ", 10); COMMIT");
}

// What one navigator pass asks of the database after a change; the list's tracks are read by
// the pass that takes a new list over, not by the passes while it settles.
size_t pass(SeratoDB& d, bool takeOver) {
  size_t n = size_t(d.version());
  n += d.prepare().tracks.size();
  n += d.favorites().size();
  n += d.panelSig().size();
  const auto act = d.active();
  if (!act || !act->container) std::abort();
  n += d.searchText(act->ctx).value_or("").size();
  n += size_t(d.count(act->table));
  n += size_t(d.crateSize(*act->container));
  if (takeOver) {
    n += d.tracks(act->table, act->index).size();
    n += size_t(d.activeCount());
  }
  return n;
}

// The reference: the active list's rows with their tracks, as a plain SELECT.
size_t plain(sqlite3* raw, int k) {
  const std::string sql =
      "SELECT x.asset_id, x.list_order, s.name, s.artist, s.bpm, s.key, s.comments, "
      "s.dj_recently_played, s.is_missing, s.portable_id, s.file_name FROM \"" +
      listOf(CRATE0 + k) + "\" x JOIN asset s ON s.id = x.asset_id WHERE x.is_visible = 1";
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(raw, sql.c_str(), -1, &st, nullptr);
  size_t rows = 0, bytes = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    ++rows;
    for (int c : {2, 3, 9, 10}) bytes += size_t(sqlite3_column_bytes(st, c));
  }
  sqlite3_finalize(st);
  benchmark::DoNotOptimize(bytes);
  return rows;
}

// One benchmark's setting: the library, Serato's writer, the reference's own reader and ours,
// and the time of each side.
struct Run {
  explicit Run(int crates) : file(library(crates)), d(SeratoDB::init(file)) {
    sqlite3_open(file.c_str(), &w);
    sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  }
  ~Run() {
    sqlite3_close(raw);
    sqlite3_close(w);
  }
  // The reference on crate k, then one pass.
  void time(int k, bool takeOver) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(plain(raw, k));
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(pass(*d, takeOver));
    const auto t2 = Clock::now();
    reference += t1 - t0;
    ours += t2 - t1;
  }
  void report(benchmark::State& state) const {
    const double it = double(state.iterations());
    state.counters["pass_ms"] = std::chrono::duration<double, std::milli>(ours).count() / it;
    state.counters["reference_ms"] =
        std::chrono::duration<double, std::milli>(reference).count() / it;
    state.counters["ratio"] = double(ours.count()) / double(reference.count());
  }

  std::string file;
  std::shared_ptr<SeratoDB> d;
  sqlite3 *w = nullptr, *raw = nullptr;
  Clock::duration ours{}, reference{};
};

void BM_PassOnNewList(benchmark::State& state) {
  const int crates = int(state.range(0));
  Run run(crates);
  int k = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh reader each time the cycle of crates would come back to a cached list.
    if (k > 0 && k % crates == 0) run.d = SeratoDB::init(run.file);
    activate(run.w, k % crates);
    state.ResumeTiming();
    run.time(k % crates, true);
    ++k;
  }
  run.report(state);
}
BENCHMARK(BM_PassOnNewList)->Arg(20)->Arg(140)->Arg(500)->Unit(benchmark::kMillisecond);

void BM_PassSettling(benchmark::State& state) {
  const int crates = int(state.range(0));
  Run run(crates);
  const int k = crates / 2 + 1;  // a sub-crate
  activate(run.w, k);
  pass(*run.d, true);
  for (auto _ : state) run.time(k, false);
  run.report(state);
}
BENCHMARK(BM_PassSettling)->Arg(20)->Arg(140)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                  ("marovek-sync-bench-" + std::to_string(::getpid())),
                              ec);
  return 0;
}
