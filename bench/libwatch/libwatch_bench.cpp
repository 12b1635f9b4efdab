// The watcher's hot paths against their references, in the same run:
//   - reading a track number from the digit templates against text recognition of the same
//     crop ("ratio" = recognition time / template time; goal at least 500);
//   - analysing an unchanged 1200 × 700 frame against copying it ("ratio" = analysis time /
//     copy time; goal at most 3);
//   - the built program against the Serato simulator's window (needs the simulator, which is
//     built with MAROVEK_TESTS=ON, and root for a network namespace): its share of one core
//     over 30 s of an idle window ("share_pct"; goal at most 2) and its CPU per capture cycle
//     against a bare capture and compare of the same list area ("ratio"; goal at most 1.5),
//     and its share while the cursor walks one row every 50 ms through the track list (goal at
//     most 25) or the crate panel (reported: each forced reading of a panel image not seen
//     before is one recognition of the whole strip). With --benchmark_min_time below 1 s (the
//     smoke run) the spans are a few seconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/Queue.h"
#include "platform/ocr/TextRecognizer.h"
#include "tests/tools/libwatch/FrameMaker.h"
#include "tools/libwatch/Reading.h"
#include "tools/libwatch/Watcher.h"
#ifdef SERATO_SIM_EXE
#include "bench/libwatch/LiveRun.h"
#endif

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
  // Each call a crop not read before (one background pixel differs), or the readings already
  // made would answer.
  Crop fresh = crop;
  int calls = 0;
  const double slow = nsPerCall(
      [&] {
        ++calls;
        fresh.px[0] = static_cast<uint8_t>(calls);
        fresh.px[1] = static_cast<uint8_t>(calls >> 8);
        benchmark::DoNotOptimize(reading.vision(fresh));
      },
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

#ifdef SERATO_SIM_EXE
bool brief = false;  // the smoke run: spans of seconds

std::chrono::milliseconds span(int seconds) {
  return std::chrono::milliseconds(brief ? std::min(seconds, 3) * 1000 : seconds * 1000);
}

// CPU seconds per call of a bare capture of the list area and a compare with the last one,
// at the stream's pace of 15 a second: what a cycle of the watcher on an unchanged frame
// cannot go below.
double captureAndCompare(const std::string& display, const JS& window) {
  auto sc = ScreenCapture::open(display);
  if (!sc) return -1;
  std::optional<ScreenCapture::Window> win;
  for (auto& w : sc->windows())
    if (w.className == "Serato DJ Pro") win = w;
  if (!win) return -1;
  const int top = static_cast<int>(jsNum(window["listTop"]));
  const ScreenCapture::Rect area{0, top, win->frame.width,
                                 std::max(win->frame.height - top - 24, 60)};
  ScreenCapture::Image img, last;
  int same = 0;
  auto once = [&] {
    if (!sc->capture(win->id, area, img)) return;
    same += img.pixels == last.pixels;
    std::swap(img, last);
  };
  once();
  const int calls = brief ? 15 : 150;
  const double t0 = bench::threadCpuSeconds();
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) {
    once();
    next += std::chrono::nanoseconds(1000000000 / 15);
    std::this_thread::sleep_until(next);
  }
  benchmark::DoNotOptimize(same);
  return (bench::threadCpuSeconds() - t0) / calls;
}

// The simulator's window geometry from its "ready" event.
JS readyWindow(const test::SeratoSim& sim) {
  for (const auto& e : sim.events)
    if (jsStr(e["event"]) == "ready" && e["window"]) return *e["window"];
  return JS(JS::Object{{"listTop", JS(184)}});
}

// One simulator (long crate list) and one watcher for the three measures, started by the
// first of them: the start-up is most of a brief run.
bench::LiveRun* liveRig(benchmark::State& state) {
  static std::unique_ptr<bench::LiveRun> run;
  static std::string why;
  if (!run && why.empty()) {
    run = std::make_unique<bench::LiveRun>();
    why = run->start("lists " + std::string(MAROVEK_SOURCE_DIR) +
                     "/tests/tools/libwatch/long-lists.json");
    if (why.empty())
      run->serve(span(10));  // start-up: the first header search and reads
    else
      run.reset();
  }
  if (!run) state.SkipWithError(why.c_str());
  return run.get();
}

void WatcherIdleVersusCapture(benchmark::State& state) {
  bench::LiveRun* run = liveRig(state);
  if (!run) return;
  double share = 0;
  for (auto _ : state) share = run->share(span(30));
  const double capture = captureAndCompare(run->display(), readyWindow(run->sim));
  const double cycle = share / 15;  // the stream's 15 frames a second
  state.counters["share_pct"] = share * 100;
  state.counters["cycle_us"] = cycle * 1e6;
  state.counters["capture_us"] = capture * 1e6;
  state.counters["ratio"] = capture > 0 ? cycle / capture : 0;
}

// The cursor of one list ("t", 100 tracks, or "c", 60 crates) walks down and up one row every
// 50 ms.
void WatcherWhileTheListScrolls(benchmark::State& state, const char* list) {
  bench::LiveRun* run = liveRig(state);
  if (!run) return;
  const int last = std::string(list) == "c" ? 59 : 99;
  int row = 0, step = 1;
  auto walk = [&] {
    if (row + step < 0 || row + step > last) step = -step;
    row += step;
    run->sim.send("cursor " + std::string(list) + " " + std::to_string(row));
  };
  double share = 0;
  for (auto _ : state) share = run->share(span(30), walk, std::chrono::milliseconds(50));
  state.counters["share_pct"] = share * 100;
}
#endif

}  // namespace

BENCHMARK(DigitsReadVersusRecognition)->Iterations(2000);
BENCHMARK(HandleUnchangedFrameVersusCopy)->Iterations(50);
#ifdef SERATO_SIM_EXE
BENCHMARK(WatcherIdleVersusCapture)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(WatcherWhileTheListScrolls, tracks, "t")
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(WatcherWhileTheListScrolls, crates, "c")
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
#endif

int main(int argc, char** argv) {
  // Recognition runs single-threaded, as in the watcher.
  TextRecognizer::oneThread(argv);
#ifdef SERATO_SIM_EXE
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i], flag = "--benchmark_min_time=";
    if (a.rfind(flag, 0) == 0) brief = std::atof(a.c_str() + flag.size()) < 1;
  }
#endif
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
