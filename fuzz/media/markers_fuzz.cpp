// Serato's cue and loop payload: every unwrapping path, then the entry walk.
#include <cstdint>

#include "tools/media/Serato.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  marovek::Bytes bytes(data, data + size);
  if (auto block = marovek::Serato::unwrap(bytes)) {
    std::vector<marovek::Loop> loops;
    marovek::Serato::parse(*block, loops);
  }
  std::vector<marovek::Loop> loops;
  marovek::Serato::parse(bytes, loops);
  marovek::Tags tags;
  tags.raw.push_back({"GEOB", "Serato Markers2", bytes});
  marovek::Serato::markers(tags);
  return 0;
}
