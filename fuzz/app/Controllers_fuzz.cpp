// The Controllers page reads what the core's controller and EQ routes answer, binding files
// the user picks, and control keys made of any bytes a MIDI device sends.
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <string_view>

#include "tools/app/BindingFile.h"
#include "tools/app/ControllerStore.h"
#include "tools/app/EqStore.h"

using namespace marovek::app;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto info = ControllersInfo::decode(in)) {
    ControllerStore store{HttpClient(1)};
    store.publish(*info);
    if (store.others().size() > info->inputs.size() + info->maps.size()) std::abort();
    for (const auto& [name, map] : store.maps()) {
      if (!ControllersInfo::decode(R"({"inputs":[],"roles":{},"functions":[],"maps":{"x":)" +
                                   map.text() + "}}"))
        std::abort();
      for (const auto& [key, id] : map.bind) {
        (void)store.risky(key);
        (void)controlLabel(key);
        (void)store.label(id);
      }
    }
  }
  if (auto events = ControllerStore::decodeEvents(in))
    for (const auto& [i, m] : *events) {
      auto key = controlKey(m);
      if (key && controlLabel(*key) == *key) std::abort();  // every key made has three pieces
    }
  if (auto eq = EqStore::Info::decode(in))
    if (eq->eq.size() > size) std::abort();
  if (auto file = BindingFile::parse(in))
    if (file->device && file->device->empty()) std::abort();
  // The bytes as a MIDI message and as a key.
  std::vector<int64_t> bytes(data, data + std::min<size_t>(size, 4));
  (void)controlKey(bytes);
  ControllerStore store{HttpClient(1)};
  (void)store.risky(in);
  (void)controlLabel(in);
  return 0;
}
