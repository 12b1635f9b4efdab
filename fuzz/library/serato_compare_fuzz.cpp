// Serato's collation on any two byte strings: the first byte splits the input. The order must be
// antisymmetric and reflexive, and never read past either length (the strings sit in exact-size
// heap blocks).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "tools/core/library/SeratoDB.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using marovek::SeratoDB;
  if (size == 0) return 0;
  const size_t cut = 1 + (size > 1 ? data[0] % size : 0);
  const size_t la = cut - 1, lb = size - cut;
  auto a = std::make_unique<uint8_t[]>(la ? la : 1);
  auto b = std::make_unique<uint8_t[]>(lb ? lb : 1);
  std::memcpy(a.get(), data + 1, la);
  std::memcpy(b.get(), data + cut, lb);
  const int ab = SeratoDB::seratoCompare(nullptr, int(la), la ? a.get() : nullptr, int(lb),
                                         lb ? b.get() : nullptr);
  const int ba = SeratoDB::seratoCompare(nullptr, int(lb), lb ? b.get() : nullptr, int(la),
                                         la ? a.get() : nullptr);
  if (ab != -ba || ab < -1 || ab > 1) __builtin_trap();
  if (SeratoDB::seratoCompare(nullptr, int(la), a.get(), int(la), a.get()) != 0) __builtin_trap();
  return 0;
}
