// Row alignment on watcher-shaped rows: each row is a text from a small set (or raw bytes), a
// vertical position of any double (huge, negative, not finite) and an icon class. The search
// must end quickly whatever the positions; run with -timeout to catch a stall.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/core/library/Align.h"

namespace {

struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t byte() { return n ? (--n, *p++) : 0; }
  double number() {
    uint64_t bits = 0;
    for (int k = 0; k < 8; ++k) bits = (bits << 8) | byte();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace marovek::Library;
  static const char* WORDS[] = {"Alpha", "Bravo", "Charlie", "Delta", "Echo", "All", "iTunes",
                                "Stems", "▸ Techno", "", "  ", "lHouse", "Bravo Charlie"};
  std::vector<Crate> list;
  for (int k = 0; k < 12; ++k) list.emplace_back("c" + std::to_string(k), WORDS[k % 9]);
  list.emplace_back("@0", "All", false, true);
  Reader r{data, size};
  std::vector<Row> rows;
  const size_t count = r.byte() % 24;
  for (size_t k = 0; k < count; ++k) {
    Row row;
    const uint8_t w = r.byte();
    if (w < 200) {
      row.t = WORDS[w % std::size(WORDS)];
    } else {
      const size_t len = r.byte() % 8;
      for (size_t j = 0; j < len; ++j) row.t.push_back(char(r.byte()));
    }
    const uint8_t kind = r.byte();
    row.y = kind < 128 ? double(k) * 20 + double(kind % 7) : r.number();
    if (kind % 2 == 0) row.s = int(kind / 2 % 3) - 1;
    rows.push_back(row);
  }
  const double selY = r.byte() < 200 ? 40 : r.number();
  std::optional<int64_t> near;
  if (r.byte() & 1) {
    const double d = r.number();
    near = d > -9e18 && d < 9e18 ? int64_t(d) : (d > 0 ? INT64_MAX : INT64_MIN);
  }
  std::unordered_map<std::string, double> cache;
  for (int pass = 0; pass < 2; ++pass) {
    const auto a = alignRows(rows, selY, list, cache, near);
    if (a && (a->at.size() != rows.size() || a->score < 0.55 || a->score > 1)) __builtin_trap();
  }
  return 0;
}
