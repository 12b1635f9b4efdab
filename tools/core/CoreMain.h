#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace marovek {

// The start-up and shutdown of the core process.
class CoreMain {
 public:
  // Runs the process: a tool run returns its exit status; a service run serves the main
  // queue until the process exits.
  static int run(int argc, char** argv);
  // MAROVEK_REMOTE_PORT: decimal 0-65535 with an optional leading "+"; none otherwise.
  static std::optional<uint16_t> remotePort(std::string_view text);
};

}  // namespace marovek
