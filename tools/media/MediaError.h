#pragma once

#include <stdexcept>
#include <string>

namespace marovek {

// The media code's own failures. The text is the whole message, shown to the requester as is;
// platform errors (std::system_error and the like) pass through beside it.
class MediaError : public std::runtime_error {
 public:
  explicit MediaError(const std::string& description) : std::runtime_error(description) {}
  std::string description() const { return what(); }
};

}  // namespace marovek
