// One watcher datagram against a small panel, in virtual time: replies, focus, highlight moves
// and crate-row texts must never crash or hang, whatever the numbers and shapes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "fuzz/nav/NavFuzz.h"
#include "tools/core/nav/Lib.h"

using namespace marovek;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto lib = std::make_shared<Lib>(fuzzCore());
  lib->process = [] { return std::nullopt; };
  lib->list = std::vector<PanelItem>{PanelItem{"A", "A", 0, false, false, 1, false},
                 PanelItem{"A%%Deep", "Deep", 1, false, false, 2, false},
                 PanelItem{"B", "B", 0, false, false, 3, false},
                 PanelItem{"B%%Deep", "Deep", 1, false, false, 4, false},
                 PanelItem{"smart:Deep", "Deep", 0, true, false, 5, false}};
  lib->listAt = nowMs();
  lib->expanded = {"A", "B"};
  lib->lastFs = 3;
  lib->anchor = Lib::Anchor{3, 4};
  lib->lastVis = 4;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  lib->datagram(bytes);
  lib->datagram(bytes);
  fuzzClock().advance(std::chrono::seconds(1));
  return 0;
}
