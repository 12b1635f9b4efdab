// The readers that look into audio bytes before and after the converter: the MP3 lead (the
// first frame, its Xing/Info tag and encoder delay, behind an ID3 tag) and the WAV chunk walk.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "tools/media/Mp3Lead.h"
#include "tools/media/WavData.h"

namespace {

// Never destroyed, so the exit handler that removes the file can still read its name.
const std::string& scratchPath() {
  static const std::string* path = [] {
    auto* p = new std::string("/tmp/media-audio-fuzz-XXXXXX.mp3");
    int fd = mkstemps(p->data(), 4);
    if (fd >= 0) close(fd);
    return p;
  }();
  static const bool cleanup = std::atexit([] { unlink(path->c_str()); }) == 0;
  (void)cleanup;
  return *path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = scratchPath();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  if (size > 0) std::fwrite(data, 1, size, f);
  std::fclose(f);
  const double lead = marovek::mp3LeadSeconds(path);
  if (!std::isfinite(lead) || lead < 0 || lead > 1) abort();
  try {
    marovek::WavData wav(path, 1 << 20);
    const auto copy = wav.read();
    const auto mapped = wav.map();
    if (copy.size() != mapped.size() || !std::equal(copy.begin(), copy.end(), mapped.begin()))
      abort();
  } catch (const std::exception&) {
  }
  return 0;
}
