// (a) One watcher report through the screen alignment on 2000 crates under 200 parents, against
//     one alignment of the same rows: a confident report (goal: ≤ 1.1 × one warm alignment) and
//     one that adopts a crate expanded in Serato (goal: ≤ 8 × one cold alignment, and at most
//     20 ms: it runs on the main queue).
// (c) The main queue through a journey on a big library (2,000 crates and a crate of 50,000
//     tracks in master.sqlite, make_big_library.py): the panel read, the big crate taken over
//     as Serato opens it and its cursor moved, cold screen alignments (one adopting a crate
//     expanded in Serato), back to a small crate; GET /status polled every 10 ms meanwhile over
//     the real server. Reported: the longest piece of main-queue work (goal: at most 10 ms) and
//     the slowest /status answer (goal: at most 50 ms); the sending of the open list to the
//     phones is reported on its own, and so is the longest alignment from asking to its answer.
// (b) The virtual time the knob takes to bring the cursor 10 000 rows down on the simulator's
//     model (a fixed acceleration of 4), against the plain plan a user gets by turning, ⌈d / 63⌉ ×
//     80 ms (goal: ≤ 1/10), and against the burst plan's own playing time plus one 150 ms settle
//     (goal: ≤ 1.5).
// (d) Lists read from Serato's library files and (e) the watcher's track readings matched in the
//     100,000-track list: filelists_bench.cpp.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "bench/Ratio.h"
#include "bench/navjobs/MainQueueProbe.h"
#include "platform/EventLoop.h"
#include "platform/Queue.h"
#include "platform/VirtualClock.h"
#include "shared/Base64.h"
#include "tests/peers/serato_sim/ModelBridge.h"
#include "tools/core/Core.h"
#include "tools/core/nav/Lib.h"

namespace {

using namespace marovek;
using bench::benchCore;
using bench::Tasks;

// 200 parents with 9 children each; every parent but the 100th expanded.
std::shared_ptr<Lib> panelLib() {
  auto lib = std::make_shared<Lib>(*benchCore());
  lib->process = [] { return std::nullopt; };
  lib->expanded.clear();  // not what an earlier benchmark saved
  const char* words[] = {"House", "Techno", "Deep", "Disco", "Garage", "Acid", "Minimal", "Trance", "Breaks", "Dub"};
  std::vector<PanelItem> list;
  for (int p = 0; p < 200; ++p) {
    std::string parent = std::string(words[p % 10]) + " " + words[(p / 10) % 10] + " " + std::to_string(p);
    list.push_back(PanelItem{parent, parent, 0, false, false, std::nullopt, false});
    for (int k = 0; k < 9; ++k) {
      std::string child = std::string(words[k]) + " set " + std::to_string(p * 10 + k);
      list.push_back(PanelItem{parent + "%%" + child, child, 1, false, false, std::nullopt, false});
    }
    if (p != 100) lib->expanded.push_back(parent);
  }
  lib->list = list;
  lib->listAt = 1e300;
  return lib;
}

// 30 rows of the panel as Serato shows it with every parent expanded, from `from` on.
JS::Array screen(const std::vector<PanelItem>& shown, size_t from) {
  JS::Array rows;
  for (size_t i = 0; i < 30; ++i)
    rows.emplace_back(JS::Array{JS(shown[from + i].name), JS(10), JS(100.0 + 20 * i), JS(0)});
  return rows;
}

std::vector<Library::Crate> crates(const std::vector<PanelItem>& v) {
  std::vector<Library::Crate> out;
  for (const auto& p : v) out.emplace_back(p.id, p.name, p.smart, p.special);
  return out;
}

std::vector<Library::Row> asRows(const JS::Array& a) {
  std::vector<Library::Row> out;
  for (const JS& r : a) out.push_back({*(*r.array())[0].string(), 10, *(*r.array())[2].number(), 0});
  return out;
}

void BM_AlignConfidentReport(benchmark::State& state) {
  auto lib = panelLib();
  const auto vis = lib->visible();
  const auto rows = screen(vis, 400);
  const double sy = 100 + 20 * 12;
  lib->alignVisible(rows, sy);  // warms the cache and sets the hint
  lib->alignIdx = 412;
  const auto list = crates(vis);
  const auto plain = asRows(rows);
  bench::reportRatio(
      state, [&] { benchmark::DoNotOptimize(lib->alignVisible(rows, sy)); },
      [&] { benchmark::DoNotOptimize(Library::alignRows(plain, sy, list, lib->alignCache, 405)); },
      "warm_align");
}
BENCHMARK(BM_AlignConfidentReport)->Unit(benchmark::kMicrosecond);

void BM_AlignAdoptsAnExpansion(benchmark::State& state) {
  auto lib = panelLib();
  const auto before = lib->expanded;
  auto all = before;
  for (const auto& p : lib->panel())  // the one collapsed parent
    if (!p.special && p.id.find("%%") == std::string::npos &&
        std::find(before.begin(), before.end(), p.id) == before.end()) {
      all.push_back(p.id);
      break;
    }
  lib->expanded = all;
  const auto shown = lib->visible();
  lib->expanded = before;
  // The screen around the parent that Serato shows expanded.
  size_t at = 0;
  while (shown[at].id != all.back()) ++at;
  const auto rows = screen(shown, at - 10);
  const double sy = 100 + 20 * 12;
  const auto plain = asRows(rows);
  const auto list = crates(lib->visible());
  const auto t = bench::reportRatio(
      state,
      [&] {
        lib->expanded = before;
        lib->alignIdx.reset();
        lib->alignCache.clear();
        benchmark::DoNotOptimize(lib->alignVisible(rows, sy));
      },
      [&] {
        std::unordered_map<std::string, double> cold;
        benchmark::DoNotOptimize(Library::alignRows(plain, sy, list, cold, std::nullopt));
      },
      "cold_align");
  state.counters["adopt_ms"] = t.ours / 1e6;  // goal: at most 20
  state.counters["adopt_ms"] = t.ours / 1e6;  // goal: at most 20
  state.counters["adopted"] = lib->expanded.size() == all.size() ? 1 : 0;
}
BENCHMARK(BM_AlignAdoptsAnExpansion)->Unit(benchmark::kMillisecond);

// ---- (c) the main queue on a big library ----

// Serato's side: its own connection commits the changes a DJ's moves make.
void seratoMoves(const std::string& file, std::atomic<bool>& done) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_busy_timeout(db, 2000);
  auto exec = [&](const std::string& sql) {
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  };
  auto wait = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  wait(1500);
  exec("UPDATE assetlist_context SET is_active = (id = 60)");  // the big crate opened
  wait(3000);
  for (int i = 0; i < 6; ++i) {  // the cursor down the big list
    exec(
        "BEGIN; DELETE FROM selection_asset WHERE assetlist_id = 60; INSERT INTO selection_asset "
        "VALUES (60, " +
        std::to_string(1 + 7919 * i) + "); COMMIT");
    wait(250);
  }
  exec("UPDATE assetlist_context SET is_active = (id = 61)");  // back to the small crate
  wait(2000);
  sqlite3_close(db);
  done = true;
}

void BM_BigLibraryMainQueue(benchmark::State& state) {
  namespace fs = std::filesystem;
  // A copy to write on, under a home of its own.
  const fs::path home = fs::temp_directory_path() / "navjobs-big-home";
  const fs::path dir = home / "Library/Application Support/Serato/Library";
  fs::remove_all(home);
  fs::create_directories(dir);
  fs::copy_file(
      fs::path(BIG_LIBRARY_HOME) / "Library/Application Support/Serato/Library/master.sqlite",
      dir / "master.sqlite");
  const char* oldHome = std::getenv("HOME");
  const std::string savedHome = oldHome ? oldHome : "";
  ::setenv("HOME", home.c_str(), 1);

  auto core = benchCore();
  // The head of the message that starts a list's sending: {"k":"crate"
  const std::string listHead = std::string("\x7DKQ\x07") + Base64::encode("{\"k\":\"crate\"");
  core->phone->setOutputs({[listHead](std::span<const uint8_t> b) {
    if (b.size() >= listHead.size() && std::equal(listHead.begin(), listHead.end(), b.begin()))
      Tasks::sendsList = true;
  }});
  auto lib = std::make_shared<Lib>(*core);
  lib->process = [] { return std::nullopt; };
  lib->runningApp = [] { return std::nullopt; };
  lib->expanded.clear();
  lib->open["bench"] = nowMs();
  bench::StatusPoller status(core);

  bool running = true;
  std::function<void()> tick = [&] {
    if (!running) return;
    lib->dbTick();
    Queue::main().asyncAfter(std::chrono::milliseconds(15), tick);
  };
  // Cold screen alignments of 30 panel rows, as a click look makes them: one placed, one
  // showing the collapsed parent expanded. The screen is drawn in a task of its own: only the
  // alignment is the core's work. Reported: the longest from asking to the placement.
  double alignSlowest = 0;
  auto align = [&](bool expandedInSerato) {
    Tasks::ofBench = true;
    auto shown = lib->visible();
    size_t from = 400;
    if (expandedInSerato) {
      const auto before = lib->expanded;
      const auto& all = lib->panel();
      for (const auto& p : all)
        if (!p.special && p.id.find("%%") == std::string::npos &&
            p.id.find("100") != std::string::npos &&
            std::find(before.begin(), before.end(), p.id) == before.end())
          lib->expanded.push_back(p.id);
      shown = lib->visible();
      for (size_t i = 0; i < shown.size(); ++i)
        if (lib->expanded.size() > before.size() && shown[i].id == lib->expanded.back())
          from = i - 10;
      lib->expanded = before;
    }
    if (shown.size() < from + 30) return;
    Queue::main().async([&lib, &alignSlowest, rows = screen(shown, from)] {
      lib->alignIdx.reset();
      lib->alignCache.clear();
      const double t0 = nowMs();
      lib->alignThen(rows, 100 + 20 * 12, std::nullopt, [&alignSlowest, t0](auto a) {
        benchmark::DoNotOptimize(a);
        alignSlowest = std::max(alignSlowest, nowMs() - t0);
      });
    });
  };

  size_t taken = 0;
  for (auto _ : state) {
    // A running core has long started the shared worker pool (its first use starts threads).
    Queue::global().async([] {});
    Queue::runMainFor(std::chrono::milliseconds(50));
    std::atomic<bool> done{false};
    std::thread serato(seratoMoves, (dir / "master.sqlite").string(), std::ref(done));
    status.start();
    Tasks::watch(true);
    Queue::main().async(tick);
    Queue::main().asyncAfter(std::chrono::milliseconds(1000), [&] { align(false); });
    Queue::main().asyncAfter(std::chrono::milliseconds(1200), [&] { align(true); });
    Queue::main().asyncAfter(std::chrono::milliseconds(4300), [&] {
      if (lib->crate) taken = lib->crate->tracks.size();
      align(false);
    });
    Queue::runMainUntil([&] { return done.load(); }, std::chrono::seconds(60));
    running = false;
    status.stop();
    Tasks::watch(false);
    serato.join();
  }
  Queue::runMainFor(std::chrono::milliseconds(50));
  core->phone->setOutputs({});
  ::setenv("HOME", savedHome.c_str(), 1);
  state.counters["longest_task_ms"] = Tasks::longestNs / 1e6;         // goal: at most 10
  state.counters["longest_task_cpu_ms"] = Tasks::longestCpuNs / 1e6;  // reported
  state.counters["tasks_over_10ms"] = double(Tasks::over10ms);
  state.counters["list_send_ms"] = Tasks::longestListSendNs / 1e6;  // reported
  state.counters["status_max_ms"] = status.slowest;                 // goal: at most 50
  state.counters["status_polls"] = status.polls;
  state.counters["status_failed"] = status.failed;
  state.counters["big_list_taken"] = double(taken);
  state.counters["align_ms"] = alignSlowest;  // reported
}
BENCHMARK(BM_BigLibraryMainQueue)->Iterations(1)->Unit(benchmark::kSecond);

Job awaitBool(Task<bool> t, std::optional<bool>* out) { *out = co_await t; }

void BM_KnobTenThousandRows(benchmark::State& state) {
  double took = 0, plan = 0;
  bool reached = false;
  for (auto _ : state) {
    VirtualClock clock(1.7e12);
    sim::SeratoModel model;
    model.knob = sim::SeratoModel::Knob::Fixed;  // the figure is kept on the linear model
    model.tracks.resize(20000);
    model.setVisibleRows(20, 30);
    model.setCursor(sim::SeratoModel::List::Tracks, 0);
    auto lib = std::make_shared<Lib>(*benchCore());
    lib->process = [] { return std::nullopt; };
    double played = 0;  // the knob timeline the batches occupy
    lib->toBridge = [&](const JS& b) {
      const double n = static_cast<double>(b["midi"]->array()->size());
      played += jsNumOpt(b["gap"]) == 15.0 ? 15 * n + 80 : 80 * n;
      sim::play(model, b);
    };
    const double t0 = Lib::monoMs();
    std::optional<bool> got;
    awaitBool(lib->jumpTo("трек #10001", [] { return 10000; },
                          [&] { return model.cursor(sim::SeratoModel::List::Tracks); }, std::nullopt),
              &got);
    while (!got) clock.advance(std::chrono::milliseconds(1));
    took = Lib::monoMs() - t0;
    plan = played;
    reached = *got;
  }
  const double userPlan = std::ceil(10000 / 63.0) * 80;
  state.counters["virtual_ms"] = took;
  state.counters["ratio_plain"] = took / userPlan;        // goal: ≤ 0.1
  state.counters["ratio_plan"] = took / (plan + 150);     // goal: ≤ 1.5
  state.counters["reached"] = reached ? 1 : 0;
}
BENCHMARK(BM_KnobTenThousandRows)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ClickLookFortyTitles(benchmark::State& state) {
  VirtualClock clock(1.7e12);
  auto lib = std::make_shared<Lib>(*benchCore());
  lib->process = [] { return std::nullopt; };
  lib->scroll = Lib::Scroll{3, false};
  const char* words[] = {"Midnight", "Solar", "Deep", "Golden", "Running", "Velvet", "Neon", "Echo",
                         "Ночной", "Звезда", "Crystal", "Paper", "Silent", "Wild", "Blue", "Ритм"};
  Lib::OpenCrate crate{"big", "Big", true, false, {}};
  for (int i = 0; i < 20000; ++i) {
    Library::Track t;
    t.n = i + 1;
    t.t = std::string(words[i % 16]) + " " + words[(i / 16) % 16] + " " + words[(i / 256) % 16] + " " +
          std::to_string(i);
    crate.tracks.push_back(std::move(t));
  }
  lib->crate = std::move(crate);
  // Rows 10 000…10 039 on screen; the target is track 500.
  JS::Array rows;
  std::vector<std::string> texts;
  for (int i = 0; i < 40; ++i) {
    texts.emplace_back(lib->crate->tracks[static_cast<size_t>(10000 + i)].t);
    rows.emplace_back(JS::Array{JS(texts.back()), JS(300), JS(10.0 + 20 * i), JS(-1)});
  }
  const std::string reply = JS(JS::Object{{"rows", JS(std::move(rows))}, {"area", JS("s")}}).text();
  int scrolls = 0;
  auto look = [&] {
    std::optional<bool> got;
    awaitBool(lib->clickTo("s", "трек #500", lib->trackRows(500), lib->trackIndex(500), std::nullopt), &got);
    lib->datagram(reply);  // the look: a scroll follows
    ++lib->chaseId;        // a newer operation ends the call at its next look
    lib->datagram(R"({"scrolled":1})");
    clock.advance(std::chrono::milliseconds(200));
    lib->datagram(R"({"rows":[],"area":"s"})");
    clock.advance(std::chrono::milliseconds(2000));
    scrolls += got.value_or(false) ? 1 : 0;
  };
  auto& tracks = lib->crate->tracks;
  bench::reportRatio(
      state, look,
      [&] {
        for (const auto& t : texts) benchmark::DoNotOptimize(Library::matchTrack(tracks, true, t));
      },
      "forty_matches");
  state.counters["ended"] = scrolls > 0 ? 1 : 0;
}
BENCHMARK(BM_ClickLookFortyTitles)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
