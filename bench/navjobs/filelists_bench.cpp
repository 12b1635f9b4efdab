// (d) Lists read from Serato's library files, with no master.sqlite (the screen watcher follows
//     the cursor), on a big library (make_big_file_library.py): 2,000 crates beside a crate of
//     50,000 tracks, and a "database V2" of 100,000 tracks. The watcher reports a small crate,
//     then the big list, then the small crate again; the navigator reads each list and sends it
//     to a phone, while GET /status is polled every 10 ms over the real server. For the
//     100,000-track "All" list and for the 50,000-track crate, reported: the longest piece of
//     main-queue work (goal: at most 10 ms), the slowest /status answer (goal: at most 50 ms),
//     the JSON of the list's messages, and how far the process's resident memory rose above
//     where it stood before the list was asked for, at its peak until the list had gone to the
//     phone (goal for "All": at most 2 × the list's JSON). "All" runs first, before any crate
//     has had the track database read.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "bench/navjobs/MainQueueProbe.h"
#include "platform/Clock.h"
#include "platform/Queue.h"
#include "tools/core/library/Files.h"
#include "tools/core/nav/Lib.h"
#include "tools/core/phone/PhoneOut.h"

namespace {

using namespace marovek;
using bench::Tasks;

// The watcher names the highlighted crate row, and reads the highlighted track.
void highlight(Lib& lib, const std::string& name) {
  lib.datagram(JS(JS::Object{{"c", name}, {"s", 0}}).text());
}
void trackRead(Lib& lib, const std::string& text) {
  lib.datagram(JS(JS::Object{{"t", text}}).text());
}

bool listSent(Lib& lib, size_t rows) {
  return lib.crate && !lib.crate->light && lib.crate->tracks.size() == rows && !lib.listSend &&
         !lib.pumpQueued;
}

// A navigator on the big library's files, with a phone showing its library.
std::shared_ptr<Lib> fileLib(const std::shared_ptr<Core>& core) {
  Library::ROOT() = std::string(BIG_FILE_LIBRARY_HOME) + "/Music/_Serato_/";
  auto lib = std::make_shared<Lib>(*core);
  lib->process = [] { return std::nullopt; };
  lib->runningApp = [] { return std::nullopt; };
  lib->dbFile = std::string(BIG_FILE_LIBRARY_HOME) + "/none/master.sqlite";
  lib->expanded.clear();
  lib->open["bench"] = nowMs();
  return lib;
}

// `track`: the watcher's reading of the track highlighted in Serato's list as the list opens.
void fileList(benchmark::State& state, const std::string& shown, size_t rows,
              const std::string& track) {
  auto core = bench::benchCore();
  bool counting = false;
  double json = 0;
  core->phone->setOutputs({[&](std::span<const uint8_t> b) {
    // A library message: 4 bytes of head, then the Base64 of its JSON.
    if (!counting || b.size() < 8) return;
    const size_t pad = (b[b.size() - 1] == '=') + (b[b.size() - 2] == '=');
    json += double((b.size() - 4) / 4 * 3 - pad);
  }});
  auto lib = fileLib(core);
  bench::StatusPoller status(core);
  long before = 0, peak = 0, held = 0;
  size_t taken = 0;
  bool found = false;
  for (auto _ : state) {
    Queue::global().async([] {});
    Queue::runMainFor(std::chrono::milliseconds(50));
    // The panel the phone was sent when it opened its library.
    lib->libList();
    status.start();
    Tasks::watch(true);
    Queue::main().async([&] { highlight(*lib, "Warmup"); });
    Queue::runMainUntil([&] { return listSent(*lib, 20); }, std::chrono::seconds(10));
    Queue::runMainFor(std::chrono::milliseconds(500));
    Queue::main().async([&] {
      Tasks::ofBench = true;
      bench::resetPeak();
      before = bench::statusKb("VmRSS");
      counting = true;
      Queue::main().async([&] { highlight(*lib, shown); });
      Queue::main().async([&] { trackRead(*lib, track); });
    });
    Queue::runMainUntil([&] { return counting && listSent(*lib, rows); }, std::chrono::seconds(60));
    counting = false;
    peak = bench::statusKb("VmHWM");
    held = bench::statusKb("VmRSS");
    taken = lib->crate ? lib->crate->tracks.size() : 0;
    found = lib->cur.has_value();
    Queue::runMainFor(std::chrono::milliseconds(500));
    Queue::main().async([&] { highlight(*lib, "Warmup"); });
    Queue::runMainUntil([&] { return listSent(*lib, 20); }, std::chrono::seconds(10));
    Queue::runMainFor(std::chrono::milliseconds(300));
    status.stop();
    Tasks::watch(false);
  }
  lib.reset();
  Queue::runMainFor(std::chrono::milliseconds(50));
  core->phone->setOutputs({});
  state.counters["rows"] = double(taken);
  state.counters["cursor_found"] = found ? 1 : 0;
  state.counters["longest_task_ms"] = Tasks::longestNs / 1e6;         // goal: at most 10
  state.counters["longest_task_cpu_ms"] = Tasks::longestCpuNs / 1e6;  // reported
  state.counters["tasks_over_10ms"] = double(Tasks::over10ms);
  state.counters["status_max_ms"] = status.slowest;  // goal: at most 50
  state.counters["status_polls"] = status.polls;
  state.counters["status_failed"] = status.failed;
  state.counters["json_MB"] = json / 1e6;
  state.counters["rss_before_MB"] = before / 1024.0;
  state.counters["rss_peak_MB"] = peak / 1024.0;
  state.counters["rss_held_MB"] = held / 1024.0;
  state.counters["peak_over_json"] = (peak - before) * 1024.0 / json;  // goal for All: at most 2
}

// Track 777's title, as make_big_file_library.py writes it.
void BM_FileAllList(benchmark::State& state) {
  fileList(state, "All", 100000, "Silent Midnight Golden 777 (Club Dub)");
}
BENCHMARK(BM_FileAllList)->Iterations(1)->Unit(benchmark::kSecond);

void BM_FileCrateList(benchmark::State& state) { fileList(state, "Everything", 50000, "777"); }
BENCHMARK(BM_FileCrateList)->Iterations(1)->Unit(benchmark::kSecond);

// (e) The 100,000-track "All" list open, the watcher reports the highlighted track's reading 200
//     times, one every 20 ms, as the cursor goes through the list: each a title as
//     make_big_file_library.py writes it, some read with the row's artist after it, some cut
//     short. Reported: the longest piece of main-queue work while they are matched (goal: at
//     most 10 ms), the slowest /status answer (goal: at most 50 ms), and how many readings put
//     the cursor on their track.
void BM_FileAllReadings(benchmark::State& state) {
  static const char* titles[] = {"Midnight", "Solar", "Velvet", "Golden", "Running", "Neon",
                                 "Echo",     "Crystal", "Paper", "Silent", "Wild",   "Blue",
                                 "Ночной",   "Звезда", "Ритм",  "Tanzen"};
  static const char* mixes[] = {"Extended Mix", "Original Mix", "Club Dub", "Radio Edit",
                                "Remastered"};
  auto reading = [](int k, int a) {
    std::string t = std::string(titles[a % 16]) + " " + titles[a / 16 % 16] + " " +
                    titles[a / 256 % 16] + " " + std::to_string(a);
    if (k % 3 == 2) return t;  // cut short: its mix not read
    t += std::string(" (") + mixes[a % 5] + ")";
    if (k % 3 == 1) t += " Artist Name " + std::to_string(a % 997);
    return t;
  };
  constexpr int READINGS = 200;
  auto core = bench::benchCore();
  auto lib = fileLib(core);
  bench::StatusPoller status(core);
  int found = 0;
  for (auto _ : state) {
    Queue::main().async([&] { highlight(*lib, "All"); });
    Queue::runMainUntil([&] { return listSent(*lib, 100000); }, std::chrono::seconds(60));
    Queue::runMainFor(std::chrono::milliseconds(300));
    status.start();
    Tasks::watch(true);
    found = 0;
    for (int k = 0; k < READINGS; ++k) {
      const int a = 1 + (k * 7919 + 13) % 100000;  // track a is row number a
      Queue::main().async([&, k, a] {
        trackRead(*lib, reading(k, a));
        found += lib->cur == a ? 1 : 0;
      });
      Queue::runMainFor(std::chrono::milliseconds(20));
    }
    status.stop();
    Tasks::watch(false);
  }
  lib.reset();
  Queue::runMainFor(std::chrono::milliseconds(50));
  state.counters["readings"] = READINGS;
  state.counters["on_their_track"] = found;
  state.counters["longest_task_ms"] = Tasks::longestNs / 1e6;         // goal: at most 10
  state.counters["longest_task_cpu_ms"] = Tasks::longestCpuNs / 1e6;  // reported
  state.counters["tasks_over_10ms"] = double(Tasks::over10ms);
  state.counters["status_max_ms"] = status.slowest;  // goal: at most 50
  state.counters["status_polls"] = status.polls;
}
BENCHMARK(BM_FileAllReadings)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
