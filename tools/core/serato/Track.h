#pragma once

#include <optional>
#include <string>

namespace marovek {

// What Serato reported of the track on one deck; a field is absent until reported.
struct Track {
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> filePath;
  std::optional<bool> valid;

  // Texts compare as Unicode texts (see sameText).
  bool operator==(const Track& o) const;
};

}  // namespace marovek
