// A new Status shown on an open panel (updated in place) against the same panel built anew for
// it, in the same run. Reports "ratio": update time / build time (goal: within 0.2).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <string>
#include <vector>

#include "bench/Ratio.h"
#include "tools/app/Model.h"
#include "tools/app/program/ModelObject.h"
#include "tools/app/windows/Panel.h"

using namespace marovek::app;

namespace {

// A busy core: four decks and four phones; `i` changes titles, tempi and who is online.
Status status(int i) {
  Status s;
  s.serato.running = s.serato.paired = true;
  s.iphone.cable = true;
  s.iphone.midi = i % 2 == 0;
  s.mapping.installed = true;
  s.pads = std::vector<std::string>{"Launchpad", "MPD218"};
  std::vector<Status::Device> devices;
  for (int d = 0; d < 4; ++d)
    devices.push_back({"device-" + std::to_string(d), "Phone " + std::to_string(d), d < 3,
                       (d + i) % 2 == 0, false, d == 3});
  s.devices = devices;
  for (int d = 0; d < 4; ++d)
    s.decks.push_back({"Track " + std::to_string(i * 4 + d), "Artist", 120.0 + i % 7 + d,
                       (i + d) % 3 != 0});
  return s;
}

void BM_PanelUpdate(benchmark::State& state) {
  Model model{HttpClient(1)};
  ModelObject observed(model);
  const std::vector<Status> statuses{status(0), status(1), status(2)};
  Panel open(observed, false);
  int i = 0;
  auto update = [&] {
    open.apply(statuses[size_t(i++ % 3)], true, Level::ok, std::nullopt);
  };
  auto build = [&] {
    Panel fresh(observed, true);
    fresh.apply(statuses[size_t(i++ % 3)], true, Level::ok, std::nullopt);
  };
  marovek::bench::reportRatio(state, update, build, "build");
}

}  // namespace

BENCHMARK(BM_PanelUpdate);

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
