// A decoding module that is stuck in its one call past any deadline, as a decode blocked in a
// read would be, for every file with "stuck" in its name, until the file named by
// STUCK_DECODER_RELEASE exists; then it fails with status 7, so that a test sees the module in
// use again. Every other file it declines, so that the converter program decodes it. Each call
// that gets stuck first adds a line to the file named by STUCK_DECODER_ENTERED, when set.
// Loading it takes STUCK_DECODER_LOAD_MS milliseconds when that is set, as loading a decoder
// and its libraries may on a busy machine.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tools/media/AudioDecoder.h"

__attribute__((constructor)) static void slowLoad() {
  if (const char* ms = std::getenv("STUCK_DECODER_LOAD_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(ms)));
}

extern "C" __attribute__((visibility("default"))) void marovek_decode_audio(
    const marovek::audio_decoder::Request& request, const marovek::audio_decoder::Take&,
    marovek::audio_decoder::Result& result) {
  using marovek::audio_decoder::Outcome;
  if (!std::strstr(request.url, "stuck")) {
    result = {Outcome::Declined, 0};
    return;
  }
  if (const char* entered = std::getenv("STUCK_DECODER_ENTERED")) {
    const int fd = ::open(entered, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!::write(fd, "stuck\n", 6);
      ::close(fd);
    }
  }
  const char* release = std::getenv("STUCK_DECODER_RELEASE");
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((!release || ::access(release, F_OK) != 0) && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  result = {Outcome::Failed, 7};
}
