// The crate panel from a panel order file and lists of crate and smart-crate file names. Input:
// a flag byte (bit 0: alphabetical), a 2-byte big-endian length of the order file, the order
// file, then file names separated by newlines ("*" in front names a smart crate).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tools/core/library/Crates.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace marovek::Library;
  if (size < 3) return 0;
  const bool alphabetical = data[0] & 1;
  const size_t n = std::min<size_t>((size_t(data[1]) << 8) | data[2], size - 3);
  const std::string_view all(reinterpret_cast<const char*>(data) + 3, size - 3);
  const std::string_view order = all.substr(0, n);
  std::string_view rest = all.substr(n);
  std::vector<std::string> ids, smart;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view name = rest.substr(0, nl);
    if (!name.empty() && name[0] == '*')
      smart.emplace_back(name.substr(1));
    else
      ids.emplace_back(name);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  const std::vector<FileCrate> panel = cratePanel(order, ids, smart, alphabetical);
  // Every entry once; a sub-entry directly below its parent or a sibling's sub-entries.
  std::unordered_set<std::string> seen;
  int depth = -1;
  for (const FileCrate& c : panel) {
    if (!seen.insert(c.id).second || c.depth < 0 || c.depth > depth + 1) __builtin_trap();
    depth = c.depth;
  }
  (void)unescapeName(all);
  return 0;
}
