#include "tools/core/phone/Media.h"

#include <mutex>

#include "tools/media/NoteDetect.h"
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
  FileData d;
  d.tags = Tags::read(path);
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
