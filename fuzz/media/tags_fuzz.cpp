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

std::string& scratchPath() {
  static std::string path = [] {
    std::string p = "/tmp/media-tags-fuzz-XXXXXX";
    int fd = mkstemp(p.data());
    if (fd >= 0) close(fd);
    std::atexit([] { unlink(scratchPath().c_str()); });
    return p;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = scratchPath();
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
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
