#include "tools/core/phone/Media.h"

#include <mutex>

#include "tools/media/CallLane.h"
#include "tools/media/NoteDetect.h"
#include "tools/media/PcmDecoder.h"
#include "tools/media/Serato.h"

namespace marovek {

namespace {

std::mutex& lock() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<Media>& installed() {
  // Never destroyed: media threads may still ask for it while the process exits.
  static auto* media = new std::shared_ptr<Media>(std::make_shared<Media>());
  return *media;
}

}  // namespace

Media::FileData Media::fileData(const std::string& path) {
  // A read on a mount that hangs never returns: it runs on a thread of its own, and past the
  // decode's time-out the file is taken as one that cannot be read, its thread left behind.
  static auto* lane = new CallLane(CallLane::Options{});  // never destroyed, as installed()
  auto tags = lane->await<Tags>([path] { return Tags::read(path); }, decodeTimeout(),
                                CallLane::mountOf(path));
  FileData d;
  if (tags) d.tags = std::move(*tags);
  auto [cues, loops] = Serato::markers(d.tags);
  d.cues = std::move(cues);
  d.loops = std::move(loops);
  d.grid = Serato::grid(d.tags);
  return d;
}

Waveform Media::waveform(const std::string& path) { return computeWaveform(path); }

std::optional<JS> Media::detectNote(const std::string& path, double sec, std::string_view focus) {
  return marovek::detectNote(path, sec, focus);
}

std::shared_ptr<Media> Media::current() {
  std::lock_guard<std::mutex> g(lock());
  return installed();
}

void Media::install(std::shared_ptr<Media> media) {
  if (!media) media = std::make_shared<Media>();
  std::lock_guard<std::mutex> g(lock());
  installed() = std::move(media);
}

}  // namespace marovek
