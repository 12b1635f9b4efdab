// The tag reader over any file: the first bytes pick ID3, FLAC, MP4 or AIFF/WAV, then the
// Serato readers run over whatever raw tags came out.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "tools/media/Serato.h"
#include "tools/media/Tags.h"

namespace {

// A plain array, so the exit handler never reads an object already destroyed.
char scratch[] = "/tmp/media-tags-fuzz-XXXXXX";

const char* scratchPath() {
  static const bool made = [] {
    int fd = mkstemp(scratch);
    if (fd >= 0) close(fd);
    std::atexit([] { unlink(scratch); });
    return true;
  }();
  (void)made;
  return scratch;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* path = scratchPath();
  if (FILE* f = std::fopen(path, "wb")) {
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  marovek::Tags tags = marovek::Tags::read(path);
  auto [cues, loops] = marovek::Serato::markers(tags);
  if (auto grid = marovek::Serato::grid(tags)) {
    volatile double z = grid->zero() + grid->bpm(grid->zero()) + grid->beat(1.0);
    (void)z;
  }
  (void)cues;
  (void)loops;
  return 0;
}
