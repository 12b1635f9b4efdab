// A big library on its way to a phone on slow Wi-Fi, each figure against its reference:
// - BM_ListToSlowPhone: the built core and Link with a 200,000-track library whose "All" list is
//   open; a phone reading 1 MB/s through a 64 KiB receive buffer, the Link's send buffer at most
//   256 KiB. Reported: the Link's peak memory (goal: at most 64 MB), the core's memory before,
//   while and after the list goes, the time to the first rows from opening, the reading of the
//   200,000 tracks included (goal: at most 1 s), the same when the phone comes back with the
//   list loaded, and the time from the list's header to its last row against the time the
//   phone's reading rate needs for the same bytes (goal: ratio close to 1).
// - BM_FileListToSlowPhone: the same core with no master.sqlite (watcher mode) and the big file
//   library of 100,000 tracks, whose "All" list a fake watcher reports; a phone reading 1 MB/s.
//   Reported: the core's resident memory before the report and at its peak until the phone has
//   the whole list, its rise against the list's JSON (goal: at most 2).
// - BM_RowsHeld: the heap an open list of 100,000 rows takes in the navigator against the bytes
//   of its "tracks" messages (goal: at most about 2).
// The first needs a network, process table, JACK server and display of its own:
//   tests/isolate.sh net jack x11 pid -- <build>/bench/bench_link_library
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <malloc.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/VirtualClock.h"
#include "tests/link/BigLibrary.h"
#include "tests/link/ProcStatus.h"
#include "tools/core/Core.h"
#include "tools/core/nav/Lib.h"

namespace {

using namespace marovek;
using namespace marovek::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The child of `parent` whose command name is `comm`; 0 when none.
pid_t childNamed(pid_t parent, const std::string& comm) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir("/proc"), ::closedir);
  while (dirent* e = d ? ::readdir(d.get()) : nullptr) {
    const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
    if (pid <= 0) continue;
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), {});
    const auto open = s.find('('), close = s.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (s.substr(open + 1, close - open - 1) != comm) continue;
    if (std::atol(s.c_str() + close + 4) == parent) return pid;  // ") S <ppid>"
  }
  return 0;
}

void BM_ListToSlowPhone(benchmark::State& state) {
  constexpr size_t RATE = 1000000;
  for (auto _ : state) {
    BigLibrary big;
    big.start(BIG_MASTER_HOME);
    auto p = big.phone(64 << 10);
    if (!p) {
      state.SkipWithError("the phone was not admitted (run in namespaces of its own)");
      return;
    }
    const pid_t link = childNamed(big.core.pid, "MAROVEK Link");
    const long coreBefore = statusKb(big.core.pid, "VmRSS");
    long corePeak = coreBefore;
    BigLibrary::Rows rows;
    const auto t0 = Clock::now();
    double first = -1, header = -1;
    size_t listBytes = 0;
    auto refresh = t0;
    BigLibrary::openLibrary(*p);
    p->readPaced(RATE, 64 << 10, 600s, [&](const std::string& body) {
      if (Clock::now() - refresh > 3s) {
        BigLibrary::openLibrary(*p);
        refresh = Clock::now();
        corePeak = std::max(corePeak, statusKb(big.core.pid, "VmRSS"));
      }
      auto u = BigLibrary::libraryUpdate(body);
      if (!u) return true;
      const bool whole = rows.take(*u);
      if (rows.expected > 0 && header < 0) header = secondsSince(t0);
      if (header >= 0) listBytes += body.size() + 4;
      if (rows.got > 0 && first < 0) first = secondsSince(t0);
      return !(whole && rows.sorted);
    });
    const double last = secondsSince(t0);
    const long coreWhile = std::max(corePeak, statusKb(big.core.pid, "VmRSS"));
    const long linkPeak = link ? statusKb(link, "VmHWM") : -1;
    // The phone comes back after a reset: the list is already loaded.
    p->close();
    auto again = big.phone(64 << 10);
    double back = -1;
    if (again) {
      const auto t1 = Clock::now();
      BigLibrary::openLibrary(*again);
      BigLibrary::Rows r;
      again->readPaced(RATE, 64 << 10, 30s, [&](const std::string& body) {
        auto u = BigLibrary::libraryUpdate(body);
        if (u) r.take(*u);
        if (r.got > 0 && r.expected == rows.expected) back = secondsSince(t1);
        return back < 0;
      });
    }
    const long coreAfter = statusKb(big.core.pid, "VmRSS");
    ::kill(big.core.pid, SIGTERM);
    big.core.wait(10s);

    state.counters["rows"] = double(rows.got);
    state.counters["link_peak_MB"] = linkPeak / 1024.0;
    state.counters["core_before_MB"] = coreBefore / 1024.0;
    state.counters["core_while_MB"] = coreWhile / 1024.0;
    state.counters["core_after_MB"] = coreAfter / 1024.0;
    state.counters["first_rows_s"] = first;
    state.counters["first_rows_back_s"] = back;
    state.counters["list_s"] = last - header;
    state.counters["list_MB"] = listBytes / 1e6;
    state.counters["list_vs_rate"] = (last - header) / (double(listBytes) / RATE);
  }
}
BENCHMARK(BM_ListToSlowPhone)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// What the core's resident memory comes to while a list read from Serato's files (watcher mode)
// goes to a phone reading 1 MB/s: the 100,000 tracks of the big file library, whose "All" list
// the fake watcher reports once the bench says so. Its rise above where it stood before the
// report, at its peak until the phone has the list whole, against the list's JSON.
void BM_FileListToSlowPhone(benchmark::State& state) {
  constexpr size_t RATE = 1000000;
  for (auto _ : state) {
    BigLibrary big;
    // The highlighted row, then the reading of the highlighted track (track 777's title, as
    // make_big_file_library.py writes it), as the watcher reports a list being opened.
    big.startWatched(BIG_FILE_LIBRARY_HOME,
                     "wait go\nreport {\"c\":\"All\",\"s\":0}\n"
                     "report {\"t\":\"Silent Midnight Golden 777 (Club Dub)\"}\n");
    auto p = big.phone(64 << 10);
    if (!p) {
      state.SkipWithError("the phone was not admitted (run in namespaces of its own)");
      return;
    }
    BigLibrary::openLibrary(*p);
    // The panel of the crate files reaches the phone and the watcher hears the core; then the
    // core settles before its memory is taken.
    if (!big.core.waitFor("LIBRARY: смотритель запущен", 30s)) {
      state.SkipWithError("no watcher");
      return;
    }
    p->readPaced(RATE, 64 << 10, 3s, [&](const std::string&) { return true; });
    BigLibrary::openLibrary(*p);
    const long before = statusKb(big.core.pid, "VmRSS");
    std::ofstream("/proc/" + std::to_string(big.core.pid) + "/clear_refs") << "5";
    const int gate = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(47405);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(gate, "go", 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(gate);
    BigLibrary::Rows rows;
    double json = 0;
    const auto t0 = Clock::now();
    auto refresh = t0;
    p->readPaced(RATE, 64 << 10, 300s, [&](const std::string& body) {
      if (Clock::now() - refresh > 3s) {
        BigLibrary::openLibrary(*p);
        refresh = Clock::now();
      }
      auto u = BigLibrary::libraryUpdate(body);
      if (!u) return true;
      const bool whole = rows.take(*u);
      if (rows.expected > 0) json += double(Base64::decode(body.substr(4))->size());
      return !whole;
    });
    const double secs = secondsSince(t0);
    const long peak = statusKb(big.core.pid, "VmHWM");
    const long held = statusKb(big.core.pid, "VmRSS");
    ::kill(big.core.pid, SIGTERM);
    big.core.wait(10s);
    state.counters["rows"] = double(rows.got);
    state.counters["list_s"] = secs;
    state.counters["json_MB"] = json / 1e6;
    state.counters["core_before_MB"] = before / 1024.0;
    state.counters["core_peak_MB"] = peak / 1024.0;
    state.counters["core_held_MB"] = held / 1024.0;
    state.counters["peak_over_json"] = (peak - before) * 1024.0 / json;  // goal: at most 2
  }
}
BENCHMARK(BM_FileListToSlowPhone)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The navigator holding an open list of 100,000 rows taken over from master.sqlite.
void BM_RowsHeld(benchmark::State& state) {
  for (auto _ : state) {
    const std::string dir = [] {
      std::string t = (std::filesystem::temp_directory_path() / "rows-bench-XXXXXX").string();
      return std::string(::mkdtemp(t.data()));
    }();
    std::filesystem::create_directories(dir + "/support");
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("MAROVEK_SUPPORT_DIR", (dir + "/support").c_str(), 1);
    std::filesystem::copy_file(
        std::string(ROWS_MASTER_HOME) + "/Library/Application Support/Serato/Library/master.sqlite",
        dir + "/master.sqlite");
    VirtualClock clock{1.7e12};
    auto core = Core::create("bench", false, false);
    auto lib = std::make_shared<Lib>(*core);
    core->log = [](std::string_view) {};
    lib->process = [] { return std::nullopt; };
    lib->runningApp = [] { return std::nullopt; };
    lib->dbFile = dir + "/master.sqlite";
    lib->syncInline = true;  // the pass reads in the tick, so the two ticks take the list over
    lib->open["bench"] = clock.wallMs();
    lib->dbTick();
    clock.advance(400ms);
    lib->dbTick();
    if (!lib->crate) {
      state.SkipWithError("no list was taken over");
      return;
    }
    double messageBytes = 0, jsonBytes = 0;
    const auto& tracks = lib->crate->tracks;
    for (size_t off = 0; off < tracks.size(); off += 150) {
      JS::Array tr;
      for (size_t i = off; i < std::min(tracks.size(), off + 150); ++i)
        tr.push_back(lib->trackRow(tracks[i]));
      const std::string text = JS(JS::Object{{"k", "tracks"}, {"tr", JS(std::move(tr))}}).text();
      jsonBytes += double(text.size());
      messageBytes += 4 + 4.0 * ((text.size() + 2) / 3) + 4;  // head, Base64, Link frame
    }
    const size_t rowsCount = tracks.size();
    // Heap in use: the arenas' chunks and the mapped large blocks (the rows' array).
    auto inUse = [] {
      const auto m = ::mallinfo2();
      return double(m.uordblks + m.hblkhd);
    };
    const double with = inUse();
    lib->crate.reset();
    const double without = inUse();
    state.counters["rows"] = double(rowsCount);
    state.counters["held_MB"] = (with - without) / 1e6;
    state.counters["messages_MB"] = messageBytes / 1e6;
    state.counters["held_vs_messages"] = (with - without) / messageBytes;
    state.counters["held_vs_json"] = (with - without) / jsonBytes;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}
BENCHMARK(BM_RowsHeld)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
