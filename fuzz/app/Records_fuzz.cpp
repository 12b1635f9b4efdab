// Status and preset bodies come from whatever answers on the core's local port.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tools/app/Decode.h"
#include "tools/app/Model.h"
#include "tools/app/Status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The fast path gives what the tree gives, whatever the text.
  auto status = marovek::app::Status::decode(in);
  if (status != marovek::app::decodeBody<marovek::app::Status>(in)) std::abort();
  auto presets = marovek::app::PresetList::decode(in);
  if (presets != marovek::app::decodeBody<marovek::app::PresetList>(in)) std::abort();
  auto days = marovek::app::decodeBody<marovek::app::Model::HistoryDays>(in);
  if (days && days->days.size() > size) std::abort();
  auto notes = marovek::app::Model::detectResult(in);
  if (notes.size() > size) std::abort();
  if (marovek::app::Model::crateMessage(std::string(in)).empty()) std::abort();
  return 0;
}
