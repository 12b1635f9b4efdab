// The EQ watcher's message handling on arbitrary byte lists, with and without a learning
// session, from a source with a built-in 14-bit map, one with an ordered map and one learned.
//
// Input layout: byte 0 bit 0 starts a session for the unknown source, bits 1..2 pick the deck
// and bits 3..4 the band; byte 1 picks the source of each following list; then lists of
// messages, each preceded by its length in bytes.
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "tools/core/sensing/EqWatch.h"

using namespace marovek;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Saving a learned knob must not touch a real support folder: this one cannot be written.
  setenv("MAROVEK_SUPPORT_DIR", "/proc/marovek-fuzz-none", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  auto w = EqWatch::make(false);
  const std::vector<std::string> names = {"DDJ-FLX4", "DJM-A9", "Box"};
  w->listing = [&] {
    std::vector<MidiEndpoint> list;
    for (size_t i = 0; i < names.size(); ++i) {
      MidiEndpoint e;
      e.ref = static_cast<MidiRef>(i + 1);
      e.name = names[i];
      list.push_back(e);
    }
    return list;
  };
  int calls = 0;
  w->onChange = [&](int deck) {
    if (deck < 0 || deck > 3) abort();
    ++calls;
  };
  w->scan();
  if (data[0] & 1) w->startLearn("Box", (data[0] >> 1) & 3, (data[0] >> 3) & 3);
  size_t i = 2;
  int list = 0;
  while (i < size) {
    const size_t n = data[i++];
    const size_t take = std::min(n, size - i);
    const MidiRef source = static_cast<MidiRef>(((data[1] >> (list % 4 * 2)) & 3) + 1);
    w->handle(source, std::vector<uint8_t>(data + i, data + i + take));
    i += take;
    ++list;
  }
  for (const auto& row : w->eq)
    if (row)
      for (double x : *row)
        if (!(x >= 0 && x <= 1)) abort();
  (void)w->status().text();
  return 0;
}
