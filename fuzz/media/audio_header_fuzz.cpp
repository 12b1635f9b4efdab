// The readers that look into audio bytes before and after the converter: the MP3 lead (the
// first frame, its Xing/Info tag and encoder delay, behind an ID3 tag) and the WAV chunk walk,
// on a whole file and on the same bytes arriving in pieces, which must agree.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "tools/media/MediaError.h"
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
  std::vector<int16_t> copy;
  std::string fileError;
  try {
    marovek::WavData wav(path, 1 << 20);
    copy = wav.read();
    const auto mapped = wav.map();
    if (copy.size() != mapped.size() || !std::equal(copy.begin(), copy.end(), mapped.begin()))
      abort();
  } catch (const marovek::MediaError& e) {
    fileError = e.description();
  } catch (const std::exception&) {
    return 0;
  }
  std::vector<int16_t> streamed;
  std::string streamError;
  try {
    marovek::WavStream wav(1 << 20);
    const std::size_t piece = size > 0 ? 1 + data[0] % 13 : 1;
    for (std::size_t at = 0; at < size; at += piece)
      wav.add(std::span(data + at, std::min(piece, size - at)), [&](std::span<const int16_t> s) {
        streamed.insert(streamed.end(), s.begin(), s.end());
      });
    wav.finish();
  } catch (const marovek::MediaError& e) {
    streamError = e.description();
  }
  if (streamError != fileError || (fileError.empty() && streamed != copy)) abort();
  return 0;
}
