// Serato's beat grid: both block readers directly and through the tag search, then the
// grid queries on whatever they accept.
#include <cstdint>

#include "tools/media/Serato.h"

namespace {

void query(const std::optional<marovek::Grid>& grid) {
  if (!grid) return;
  volatile double sink = grid->zero();
  for (double at : {-1.0, 0.0, 1.5, 1e9})
    sink = sink + grid->beat(at) + grid->bpm(at) + grid->time(at);
  (void)sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  marovek::Bytes bytes(data, data + size);
  query(marovek::Serato::readTempoMap(bytes));
  query(marovek::Serato::readBeatGrid(bytes));
  marovek::Tags tags;
  tags.raw.push_back({"GEOB", "Serato Tempo Map", bytes});
  tags.raw.push_back({"----:com.serato.dj:beatgrid", "", bytes});
  query(marovek::Serato::grid(tags));
  return 0;
}
