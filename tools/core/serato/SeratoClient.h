#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tools/core/serato/RemoteServer.h"

namespace marovek {

// The core's handle on Serato's remote protocol: owns the server and tells the core whether
// Serato is paired. Main queue only.
class SeratoClient {
 public:
  SeratoClient(std::string peerName, bool advertise);

  const std::unique_ptr<RemoteServer> server;
  bool paired = false;
  std::function<void()> onPaired;
  std::function<void()> onDisconnected;
  std::function<void(std::string_view)> log = [](std::string_view) {};
  const bool advertise;

  // Throws the server's error when it cannot listen.
  void start();
  void stop();
  uint16_t port() const { return server->port; }
};

}  // namespace marovek
