#pragma once

#include <string>
#include <vector>

namespace marovek {

// The JACK server the user's audio and MIDI go through. Neither call starts a server.
struct JackServer {
  struct Port {
    std::string client, name;
    bool output = false;  // a client's output ports carry what it captures
  };
  // Whether a server answers a client's opening.
  static bool answers();
  // Every audio port, in the server's order; empty when no server answers.
  static std::vector<Port> audioPorts();
};

}  // namespace marovek
