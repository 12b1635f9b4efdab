#pragma once

#include <string>

#include "shared/JS.h"

namespace marovek {

// The media operations as the program and its channel serve them: one request object in, one
// result out. Failures throw (MediaError for the media code's own, platform errors as they are).
struct MediaRequests {
  static JS run(const std::string& op, const JS& request);
  // The "tags" result: cues, loops, grid, bpm and key of one file.
  static JS tagsJSON(const std::string& path);
};

}  // namespace marovek
