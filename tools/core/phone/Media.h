#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/JS.h"
#include "tools/media/Cue.h"
#include "tools/media/Grid.h"
#include "tools/media/Loop.h"
#include "tools/media/Tags.h"
#include "tools/media/Waveform.h"

namespace marovek {

// What the core uses of the media code, behind one seam so that a test can script slow or
// failing answers. The methods run the real code unless overridden; every one is safe on any
// number of threads at once, and may block on the file system, so none belongs on the main
// queue.
class Media {
 public:
  // A file's own data: its tags and the hot cues, saved loops and beat grid they hold.
  struct FileData {
    Tags tags;
    std::vector<Cue> cues;
    std::vector<Loop> loops;
    std::optional<Grid> grid;
  };

  virtual ~Media() = default;

  // Never fails: a file that cannot be opened or holds no known tags gives empty data, and so
  // does one whose read has not ended by the decode's time-out.
  virtual FileData fileData(const std::string& path);
  // Throws MediaError (or a platform error) when the file does not decode.
  virtual Waveform waveform(const std::string& path);
  // Nothing when no note is found; throws when the file does not decode.
  virtual std::optional<JS> detectNote(const std::string& path, double sec, std::string_view focus);

  // The media in force: the real code unless a test installed another.
  static std::shared_ptr<Media> current();
  // Puts a media in force for every later call of current(); nullptr restores the real code.
  // Work already started keeps the media it began with.
  static void install(std::shared_ptr<Media> media);
};

}  // namespace marovek
