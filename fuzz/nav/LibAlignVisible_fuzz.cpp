// Recognised crate rows against a nested panel: {"rc": rows, "sy": y} (or a bare array of rows,
// highlighted at y 100) through the screen alignment, whose expansion tests may adopt a change.
// Any shape or number must give a result or none, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "fuzz/nav/NavFuzz.h"
#include "tools/core/nav/Lib.h"

using namespace marovek;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = JS::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  const JS::Array* rows = parsed->array();
  double sy = 100;
  if (parsed->object()) {
    const JS* rc = (*parsed)["rc"];
    rows = rc ? rc->array() : nullptr;
    if (auto y = jsNumOpt((*parsed)["sy"])) sy = *y;
  }
  if (!rows) return 0;
  auto lib = std::make_shared<Lib>(fuzzCore());
  lib->process = [] { return std::nullopt; };
  std::vector<PanelItem> list;
  for (const char* id : {"Alpha", "Bravo", "Bravo%%Deep", "Bravo%%Deep%%Inner", "Bravo%%Echo",
                         "Charlie", "Charlie%%Deep", "Delta", "smart:Deep", "Echo"}) {
    std::string_view s(id);
    auto at = s.rfind("%%");
    std::string name(at == std::string_view::npos ? s : s.substr(at + 2));
    if (name.starts_with("smart:")) name = name.substr(6);
    int depth = 0;
    for (auto p = s.find("%%"); p != std::string_view::npos; p = s.find("%%", p + 2)) ++depth;
    list.push_back(PanelItem{id, name, depth, s.starts_with("smart:"), false, std::nullopt, false});
  }
  lib->list = list;
  lib->listAt = 1e300;
  lib->expanded = {"Bravo"};
  lib->alignIdx = 3;
  lib->alignVisible(*rows, sy);
  lib->alignVisible(*rows, sy);  // with a warm cache and any adopted change
  return 0;
}
