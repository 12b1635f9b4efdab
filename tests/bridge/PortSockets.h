// The sockets of the Bridge's UDP port (47400) as the kernel lists them in /proc/net/udp6.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace marovek::bridge::test {

struct PortSocket {
  uint16_t remotePort = 0;  // 0 while unconnected
  long drops = 0;           // datagrams dropped at it for want of room
};

inline std::vector<PortSocket> portSockets() {
  std::ifstream in("/proc/net/udp6");
  std::string line;
  std::vector<PortSocket> out;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, field;
    fields >> slot >> local >> remote;
    if (!local.ends_with(":B928")) continue;
    while (fields >> field) {
    }
    PortSocket s;
    s.remotePort =
        static_cast<uint16_t>(std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16));
    s.drops = std::stol(field);
    out.push_back(s);
  }
  return out;
}

}  // namespace marovek::bridge::test
