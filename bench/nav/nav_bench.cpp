// The navigator's database work, each against a reference in the same run:
// - the pass that takes over a 50,000-track crate list (database checks, the list read, the
//   phone's list built), against SeratoDB::tracks of that list alone (goal: ratio at most 1.5);
// - the 15 ms tick while nothing changes, against a bare "PRAGMA data_version" step on a raw
//   sqlite3 handle (goal: ratio at most 2);
// - the heap an open list of 100,000 rows holds in the core, taken over from the database as in
//   use, against the bytes of the "tracks" messages that carry those rows (goal: at most 2).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/Ratio.h"
#include "platform/VirtualClock.h"
#include "tools/core/Core.h"
#include "tools/core/library/RowMatch.h"
#include "tools/core/library/SeratoDB.h"
#include "tools/core/nav/Lib.h"

namespace {

using namespace marovek;
using namespace std::chrono_literals;
// A home with a copy of a generated library (50,000 tracks unless said) whose "Deep House" crate list holds every track
// and is the active list.
struct Home {
  std::string dir, file;
  explicit Home(const std::string& from = NAV_MASTER_HOME) {
    std::string t = (std::filesystem::temp_directory_path() / "nav-bench-XXXXXX").string();
    dir = ::mkdtemp(t.data());
    std::filesystem::create_directories(dir + "/support");
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("MAROVEK_SUPPORT_DIR", (dir + "/support").c_str(), 1);
    file = dir + "/master.sqlite";
    std::filesystem::copy_file(from +
                                   "/Library/Application Support/Serato/Library/master.sqlite",
                               file);
    sqlite3* w = nullptr;
    sqlite3_open(file.c_str(), &w);
    sqlite3_create_collation_v2(w, "serato_asset_string_comparator", SQLITE_UTF8, nullptr,
                                &SeratoDB::seratoCompare, nullptr);
    sqlite3_exec(w,
                 "INSERT INTO list_deep (asset_id, list_order, is_visible, primary_sort, "
                 "secondary_sort) SELECT asset_id, list_order + 100, 1, primary_sort, "
                 "secondary_sort FROM list_all WHERE asset_id > 6;"
                 "UPDATE assetlist_context SET is_active = (id IN (12, 40));"
                 "DELETE FROM selection_asset WHERE assetlist_id = 12;",
                 nullptr, nullptr, nullptr);
    sqlite3_close(w);
  }
  ~Home() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

struct Nav {
  Home home;
  explicit Nav(const std::string& from = NAV_MASTER_HOME) : home(from) { start(); }
  VirtualClock clock{1.7e12};
  std::shared_ptr<Core> core = Core::create("bench", false, false);
  std::shared_ptr<Lib> lib = std::make_shared<Lib>(*core);
  void start() {
    core->log = [](std::string_view) {};
    lib->process = [] { return std::nullopt; };
    lib->runningApp = [] { return std::nullopt; };
    lib->dbFile = home.file;
    // The whole pass, its reads included, within the call that is timed.
    lib->syncInline = true;
    // A phone shows its library screen; no sockets or timers: the work is driven here.
    lib->open["bench"] = clock.wallMs();
    lib->dbTick();
    clock.advance(400ms);
    lib->dbTick();
  }
};

void BM_TakeoverOf50kCrate(benchmark::State& state) {
  Nav nav;
  auto& lib = *nav.lib;
  SeratoDB& db = *lib.sdb;
  const auto act = db.active();
  auto pass = [&] {
    lib.sdbVer.reset();
    lib.sdbListKey.clear();
    lib.sdbSel.reset();
    lib.dbSync();
  };
  auto reference = [&] { benchmark::DoNotOptimize(db.tracks(act->table, act->index).size()); };
  marovek::bench::reportRatio(state, pass, reference, "tracks");  // goal: at most 1.5
  state.counters["rows"] = double(lib.crate ? lib.crate->tracks.size() : 0);
}
BENCHMARK(BM_TakeoverOf50kCrate)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_IdleTick(benchmark::State& state) {
  Nav nav;
  auto& lib = *nav.lib;
  sqlite3* raw = nullptr;
  sqlite3_open_v2(nav.home.file.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                  nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(raw, "PRAGMA data_version", -1, &st, nullptr);
  int ticks = 0;
  // Every 333rd tick (5 s of 15 ms ticks) also checks the file's identity, as in use.
  auto tick = [&] {
    if (++ticks % 333 == 0) nav.clock.advance(5s);
    lib.dbTick();
  };
  auto reference = [&] {
    sqlite3_step(st);
    benchmark::DoNotOptimize(sqlite3_column_int64(st, 0));
    sqlite3_reset(st);
  };
  marovek::bench::reportRatio(state, tick, reference, "data_version");  // goal: at most 2
  sqlite3_finalize(st);
  sqlite3_close(raw);
}
BENCHMARK(BM_IdleTick);

size_t heapInUse() {
  ::malloc_trim(0);
  return ::mallinfo2().uordblks;
}

void BM_OpenListBytesPerRow(benchmark::State& state) {
  Nav nav(NAV_MASTER_HOME_100K);
  auto& lib = *nav.lib;
  auto pass = [&] {
    lib.sdbVer.reset();
    lib.sdbListKey.clear();
    lib.sdbSel.reset();
    lib.dbSync();
  };
  size_t held = 0;
  for (auto _ : state) {
    lib.crate.reset();
    const size_t before = heapInUse();
    pass();
    held = heapInUse() - before;
  }
  // The rows' messages as the phone gets them: chunks of 150 rows, as the open list is sent.
  size_t msgBytes = 0;
  const auto& tracks = lib.crate->tracks;
  for (size_t off = 0; off < tracks.size(); off += 150) {
    JS::Array tr;
    for (size_t i = off; i < std::min(tracks.size(), off + 150); ++i) tr.push_back(lib.trackRow(tracks[i]));
    msgBytes += JS(JS::Object{{"k", "tracks"}, {"tr", JS(std::move(tr))}}).text().size();
  }
  // A screen row matched by title keeps the normalised titles worth keeping.
  const size_t beforeMatch = heapInUse();
  benchmark::DoNotOptimize(Library::matchTrack(lib.crate->tracks, true, "no such title here"));
  const size_t matched = heapInUse() - beforeMatch;
  const double rows = double(tracks.size());
  state.counters["rows"] = rows;
  state.counters["held_bytes_per_row"] = double(held) / rows;
  state.counters["match_bytes_per_row"] = double(matched) / rows;
  state.counters["msg_bytes_per_row"] = double(msgBytes) / rows;
  state.counters["ratio_held"] = double(held) / double(msgBytes);  // goal: at most 2
}
BENCHMARK(BM_OpenListBytesPerRow)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
