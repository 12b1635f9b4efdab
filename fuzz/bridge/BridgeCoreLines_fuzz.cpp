// The core's channel lines into the Bridge, with time passing between them so that the knob,
// the spaced "midi" messages and the step clock's planning all run.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/bridge/BridgeFuzz.h"

using namespace marovek;
using namespace marovek::bridge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::World w;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  while (!text.empty()) {
    size_t nl = text.find('\n');
    auto line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (auto v = JS::parse(line); v && v->object()) w.bridge->onMessage(*v);
    w.advance(37);
  }
  for (int i = 0; i < 20; ++i) w.advance(50);
  w.bridge->onMessage(JS::Object{{"run", false}});
  return 0;
}
