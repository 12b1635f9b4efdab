#pragma once

#include <stdexcept>
#include <string>

namespace marovek {

// The OSC layer's error type; the remote-protocol server throws it when it cannot listen.
class OSC {
 public:
  class Malformed : public std::runtime_error {
   public:
    explicit Malformed(const std::string& text) : std::runtime_error(text) {}
  };
};

}  // namespace marovek
