// History.read of a 5,000-row night (Cyrillic titles, quoted cells) against Python's
// csv.reader parsing the same file in the same run, and against the floor of any reader: the
// file read and split into lines with memchr. Reported: the median of each, against ours.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Process.h"
#include "tools/core/host/History.h"
#include "tools/core/library/Files.h"

namespace marovek {
namespace {

using Clock = std::chrono::steady_clock;
// Both the name of the file night() writes and the argument History::read gets, so the two must
// stay the same.
constexpr const char* DAY = "2024-03-09";
constexpr int ROWS = 5000;

// The night's file, made once in the build tree.
const std::string& night() {
  // A static's initializer runs once, on the first call; later calls return the stored path and
  // write nothing.
  static const std::string path = [] {
    const std::string dir = std::string(MAROVEK_BINARY_DIR) + "/bench-data/history/";
    std::filesystem::create_directories(dir);
    // History::read is given a day and no path, so the directory has to be set here. A benchmark
    // must therefore call night() before its first read.
    History::DIR() = dir;
    const std::string file = dir + DAY + ".csv";
    const char* artists[] = {"Кино", "Daft, Punk", "Земфира", "Мумий Тролль", "The \"Band\""};
    const char* titles[] = {"Группа крови", "Say \"Hi\", again", "Хочешь?", "Владивосток 2000",
                            "Ночь, улица, фонарь"};
    // UTF-8 byte order mark, then the header. A hex escape takes in every hex digit that follows,
    // so \xBF ends properly only because "T" is not one; a header starting with A to F would need
    // a split literal.
    std::string text = "\xEF\xBB\xBFTime,Deck,Artist,Title,BPM,Track BPM,Key,File\n";
    for (int i = 0; i < ROWS; ++i) {
      char time[16];
      // One row per second from 22:00:00. The last, i = 4999, gives hour 22 + 1, minute 83 % 60
      // and second 19: 23:23:19.
      std::snprintf(time, sizeof time, "%02d:%02d:%02d", (22 + i / 3600) % 24, i / 60 % 60, i % 60);
      // Artist and title share the index i % 5, so they stay paired, while the row number makes
      // each title and path distinct. Every seventh row, from row 0, has both tempo cells empty.
      // The path holds a comma in every row, so each row has a cell that needs quoting.
      const std::string cells[] = {time,
                                   std::to_string(i % 4 + 1),
                                   artists[i % 5],
                                   std::string(titles[i % 5]) + " (ремикс " + std::to_string(i) + ")",
                                   i % 7 ? "124.0" : "",
                                   i % 7 ? "124" : "",
                                   "8A",
                                   "/Users/dj/Музыка/Сет, ночь/" + std::to_string(i) + " трек.mp3"};
      for (size_t c = 0; c < std::size(cells); ++c) {
        if (c) text += ',';
        text += History::cell(cells[c]);
      }
      text += '\n';
    }
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out.
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }();
  return path;
}

// Quotes are ignored and the header counts as a line. A file that can't be read is taken as empty
// and gives 0. The views point into `bytes`, so only their count may leave the function.
size_t lineSplit(const std::string& path) {
  const std::string bytes = Library::readFile(path).value_or(std::string());
  std::vector<std::string_view> lines;
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    // Text after the last newline is not counted; the night's file ends every row with one.
    if (!nl) break;
    lines.emplace_back(p, static_cast<size_t>(nl - p));
    p = nl + 1;
  }
  return lines.size();
}

// Seconds taken by the middle run. With 31 runs that is index 15 in sorted order, and nth_element
// puts just that one in place without a full sort. `runs` must be at least 1.
template <typename Fn>
double median(Fn fn, int runs = 31) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(fn());
    t.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  std::nth_element(t.begin(), t.begin() + runs / 2, t.end());
  return t[static_cast<size_t>(runs / 2)];
}

// The script's output is read as a number, which has to be in seconds to be comparable with
// median(). std::stod throws if the output doesn't start with a number. The "31" matches the
// default run count of median().
double python() {
  auto r = Process::runTool(
      "/usr/bin/python3",
      {std::string(MAROVEK_SOURCE_DIR) + "/bench/history/csv_reference.py", night(), "31"});
  return std::stod(r.out);
}

void BM_HistoryRead(benchmark::State& state) {
  const std::string& path = night();
  const double py = python();
  const double split = median([&] { return lineSplit(path); });
  const double ours = median([] { return History::read(DAY).size(); });
  size_t rows = 0;
  for (auto _ : state) {
    // The rows are freed at the end of each pass, so the loop times their release along with the
    // read.
    const History::Rows r = History::read(DAY);
    rows = r.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(path));
  state.counters["python_over_ours"] = py / ours;     // goal: 5 or more
  state.counters["ours_over_split"] = ours / split;   // goal: 3 or less
}
BENCHMARK(BM_HistoryRead)->Unit(benchmark::kMicrosecond);

// Calls night() itself, so it also works when a filter runs it without BM_HistoryRead.
void BM_LineSplit(benchmark::State& state) {
  const std::string& path = night();
  for (auto _ : state) benchmark::DoNotOptimize(lineSplit(path));
}
BENCHMARK(BM_LineSplit)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace marovek

BENCHMARK_MAIN();
