// The tag-length-value reader and the track database built on it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tools/core/library/Database.h"
#include "tools/core/library/Records.h"

// Reads the bytes as records and each payload as records again, then parses the same bytes as a
// track database whose order list and path map must agree.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace marovek::Library;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  size_t total = 0;
  for (const Record& r : tags(bytes)) {
    total += r.tag.size() + r.payload.size() + utf16(r.payload).size() + be32(r.payload);
    for (const Record& inner : tags(r.payload)) total += inner.payload.size();
  }
  const Database db = parseDatabase(bytes);
  // Equal sizes alone would not show that both hold the same keys, hence the lookup of each key
  // below.
  if (db.order.size() != db.byPath.size()) __builtin_trap();
  for (const auto& key : db.order)
    if (key.size() % 2 != 0 || !db.byPath.count(key)) __builtin_trap();
  // Returning a value that depends on the sum keeps the reads above from being optimised away.
  return total == SIZE_MAX;
}
