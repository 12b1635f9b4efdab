#pragma once

#include <string>

#include "shared/JS.h"
#include "tools/media/Tags.h"

namespace marovek {

// The media operations as the program and its channel serve them: one request object in, one
// result out. Failures throw (MediaError for the media code's own, platform errors as they are).
struct MediaRequests {
  static JS run(const std::string& op, const JS& request);
  // The file a request names, once its op is known: the checks run makes before it touches
  // any file, failing as run fails on them.
  static const std::string& file(const std::string& op, const JS& request);
  // The "tags" result: cues, loops, grid, bpm and key of one file, or of what was read of it.
  static JS tagsJSON(const std::string& path);
  static JS tagsJSON(const Tags& tags);
};

}  // namespace marovek
