// /detect bodies come from whatever answers on the core's local port.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tools/app/Model.h"
#include "tools/app/Suggestions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace marovek::app;
  Suggestions s = Model::detectResult(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& [note, share] : s)
    if (percentText(share).back() != '%') std::abort();
  if (auto best = bestSuggestion(s); best && (*best < 0 || *best > 11)) std::abort();
  return 0;
}
