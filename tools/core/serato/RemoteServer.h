#pragma once

#include <cstdint>
#include <string>

namespace marovek {

// The remote-protocol server Serato connects to. For now it only opens and closes its
// listening socket; sessions and the announcement come with the session work.
class RemoteServer {
 public:
  explicit RemoteServer(std::string peerName);
  ~RemoteServer();
  RemoteServer(const RemoteServer&) = delete;
  RemoteServer& operator=(const RemoteServer&) = delete;

  const std::string peerName;
  uint16_t port = 0;       // bound port; 0 until start
  int lfd = -1;            // listening socket, -1 when none
  uint16_t fixedPort = 0;  // 0: ephemeral

  // Binds every interface on fixedPort and listens. Throws OSC::Malformed with
  // "Remote: не открыл порт" when either fails.
  void start(bool advertise);
  // Closes the listening socket; start may follow again.
  void stop();
};

}  // namespace marovek
