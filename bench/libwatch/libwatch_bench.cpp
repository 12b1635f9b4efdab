// The watcher's two hot paths against their references, in the same run:
//   - reading a track number from the digit templates against text recognition of the same
//     crop ("ratio" = recognition time / template time; goal at least 500);
//   - analysing an unchanged 1200 × 700 frame against copying it ("ratio" = analysis time /
//     copy time; goal at most 3).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <functional>

#include "platform/Queue.h"
#include "tests/tools/libwatch/FrameMaker.h"
#include "tools/libwatch/Reading.h"
#include "tools/libwatch/Watcher.h"

using namespace marovek;

namespace {

// Nanoseconds per call, the best of three runs of at least `span` each.
double nsPerCall(const std::function<void()>& fn, std::chrono::milliseconds span) {
  using clock = std::chrono::steady_clock;
  double best = 1e300;
  for (int round = 0; round < 3; ++round) {
    long calls = 0;
    auto t0 = clock::now(), t = t0;
    do {
      fn();
      ++calls;
      t = clock::now();
    } while (t - t0 < span);
    best = std::min(best, std::chrono::duration<double, std::nano>(t - t0).count() / calls);
  }
  return best;
}

// A row's number cell: two light glyphs on the dark row, as the list draws "12".
Crop numberCell() {
  test::FrameMaker fm;
  auto f = fm.frame(-1, -1);
  return *Crop::cut(*f, static_cast<int>(0.205 * 1199), static_cast<int>(0.25 * 1199), 100, 119);
}

void DigitsReadVersusRecognition(benchmark::State& state) {
  const Crop crop = numberCell();
  Digits digits;
  digits.learn(crop, "12");
  Reading reading;
  for (auto _ : state) benchmark::DoNotOptimize(digits.read(crop));
  const double fast = nsPerCall([&] { benchmark::DoNotOptimize(digits.read(crop)); },
                                std::chrono::milliseconds(20));
  const double slow = nsPerCall([&] { benchmark::DoNotOptimize(reading.vision(crop)); },
                                std::chrono::milliseconds(200));
  state.counters["ratio"] = slow / fast;
  state.counters["read_ns"] = fast;
  state.counters["vision_ns"] = slow;
}

void HandleUnchangedFrameVersusCopy(benchmark::State& state) {
  WatchState st;  // no channel: the reports go nowhere
  st.ocrQ = Queue::serial("ocr");
  st.framesQ = Queue::serial("frames");
  Watcher w(st);
  w.vision = [](const Crop&) { return std::string("1"); };
  w.rowsReader = [](const std::string&, const Frame&) { return std::vector<RowRecord>{}; };
  test::FrameMaker fm;
  fm.h = 700;
  FramePtr f = fm.frame(5, 9);
  w.handle(f);  // the first sight of the bands; later frames change nothing
  st.ocrQ->sync([] {});
  std::vector<uint8_t> copy(f->bytes.size());
  for (auto _ : state) w.handle(f);
  const double analyse = nsPerCall([&] { w.handle(f); }, std::chrono::milliseconds(50));
  const double memcopy = nsPerCall(
      [&] {
        std::memcpy(copy.data(), f->bytes.data(), copy.size());
        benchmark::ClobberMemory();
      },
      std::chrono::milliseconds(50));
  state.counters["ratio"] = analyse / memcopy;
  state.counters["handle_ns"] = analyse;
  state.counters["memcpy_ns"] = memcopy;
}

}  // namespace

BENCHMARK(DigitsReadVersusRecognition)->Iterations(2000);
BENCHMARK(HandleUnchangedFrameVersusCopy)->Iterations(50);
BENCHMARK_MAIN();
