// Decoding in the process: any bytes, whatever container the libraries take them for, give
// whole frames of samples or one of the decoder's own failures, within the time-out and the
// size bound, never a crash or a hang of the code that drives the libraries (streams that change
// format, lose their decoder, end without a frame).
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "tools/media/MediaError.h"
#include "tools/media/PcmDecoder.h"

namespace {

// Never destroyed, so the exit handler that removes the file can still read its name.
const std::string& scratchPath() {
  static const std::string* path = [] {
    auto* p = new std::string("/tmp/media-decode-fuzz-XXXXXX");
    int fd = mkstemp(p->data());
    if (fd >= 0) close(fd);
    return p;
  }();
  static const bool cleanup = std::atexit([] { unlink(path->c_str()); }) == 0;
  (void)cleanup;
  return *path;
}

bool known(const std::string& text) {
  return text == "afconvert: таймаут" || text == "afconvert: код 1" ||
         text == "afconvert: код 69" || text == "файл слишком длинный для декодирования";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = scratchPath();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  marovek::ConverterSettings settings;
  settings.timeoutSeconds = 5;
  settings.maxPcmBytes = std::size_t(16) << 20;
  marovek::setConverterSettings(settings);
  for (const auto& [channels, rate] : {std::pair{2, 44100}, std::pair{1, 22050}}) {
    std::size_t samples = 0;
    try {
      marovek::streamDecodedPCM(path, channels, rate,
                                [&](std::span<const int16_t> s) { samples += s.size(); });
    } catch (const marovek::MediaError& e) {
      if (!known(e.description())) abort();
      continue;
    }
    if (samples % std::size_t(channels) != 0) abort();
  }
  return 0;
}
