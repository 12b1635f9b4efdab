// Key texts come from Serato's library and the files' tags, through the core.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/app/Camelot.h"
#include "tools/app/Piano.h"

namespace {

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace marovek::app;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto c = camelot(in); c && (c->n < 1 || c->n > 12)) std::abort();
  // The first byte picks the cue note (or none); the rest is the key text.
  std::optional<int64_t> note;
  if (size > 0 && data[0] < 0xF0) note = static_cast<int8_t>(data[0]);
  Piano piano(note, size > 0 ? in.substr(1) : in);
  if (piano.whiteCount() != 15) std::abort();
  for (int i = Piano::LOW; i <= Piano::HIGH; ++i) {
    std::string label = piano.label(i);
    if (label.empty() || !validUtf8(label)) std::abort();
    KeyRect r = piano.rect(i, 620, 170);
    if (piano.key(r.midX(), piano.isBlack(i) ? 1 : 169, 620, 170) != i) std::abort();
  }
  return 0;
}
