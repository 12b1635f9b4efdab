// A GET /controllers reply (the real function table, 200 controllers of 100 bindings each)
// decoded and published by the controller store, against a RapidJSON DOM parse of the same
// bytes in the same run. Reports "ratio": store time / RapidJSON time (goal: within 2).
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <map>
#include <string>

#include "bench/Ratio.h"
#include "shared/JS.h"
#include "tools/app/ControllerStore.h"
#include "tools/core/phone/Functions.h"

using marovek::JS;

namespace {

std::string controllersBody() {
  const auto& fns = marovek::Functions::ALL();
  JS::Array functions, inputs;
  for (const auto& f : fns)
    functions.push_back(
        JS::Object{{"id", f.id}, {"group", f.group}, {"label", f.label}, {"kind", f.kind}});
  JS::Object maps;
  for (int c = 0; c < 200; ++c) {
    // The app sends a map's keys sorted and the core keeps their order.
    std::map<std::string, std::string> sorted;
    for (int b = 0; b < 100; ++b)
      sorted[(b % 2 ? "c:" : "n:") + std::to_string(b % 16 + 1) + ":" + std::to_string(b)] =
          fns[static_cast<size_t>(b + c) % fns.size()].id;
    JS::Object bind;
    for (auto& [key, id] : sorted) bind.emplace_back(key, JS(id));
    std::string name = "Controller " + std::to_string(c);
    if (c < 4) inputs.emplace_back(name);
    JS::Object map{{"bind", JS(std::move(bind))}};
    if (c % 3 == 0) map.emplace_back("keys", JS(JS::Object{{"ch", 5}}));
    maps.emplace_back(name, JS(std::move(map)));
  }
  JS body = JS::Object{{"inputs", std::move(inputs)},
                       {"maps", std::move(maps)},
                       {"roles", JS::Object{{"Controller 1", "deck1"}}},
                       {"pads", JS::Array{}},
                       {"functions", std::move(functions)},
                       {"learning", nullptr},
                       {"primary", JS::Array{}},
                       {"seratoChannels", JS::Array{12, 13, 14, 15}}};
  return body.text();
}

void BM_ControllersDecode(benchmark::State& state) {
  const std::string text = controllersBody();
  marovek::app::ControllerStore store{marovek::app::HttpClient(1)};
  auto ours = [&] {
    auto info = marovek::app::ControllersInfo::decode(text);
    store.publish(std::move(*info));
    benchmark::DoNotOptimize(store.maps().size());
  };
  auto reference = [&] {
    rapidjson::Document d;
    d.Parse<rapidjson::kParseFullPrecisionFlag>(text.c_str(), text.size());
    benchmark::DoNotOptimize(d.IsObject());
  };
  if (!marovek::app::ControllersInfo::decode(text)) {
    state.SkipWithError("the body does not decode");
    return;
  }
  marovek::bench::reportRatio(state, ours, reference, "rapidjson");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(BM_ControllersDecode);

BENCHMARK_MAIN();
