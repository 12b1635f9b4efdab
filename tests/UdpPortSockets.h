// The sockets of a UDP port as the kernel lists them, with what it dropped at each.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace marovek::test {

struct PortSocket {
  uint16_t remotePort = 0;  // 0 while unconnected: the port's own
  long drops = 0;           // datagrams dropped at it for want of room
};

// The sockets whose local address ends with `local` ("0100007F:B92C" for 127.0.0.1:47404, ":B928"
// for port 47400 on any address) in `table` (/proc/net/udp, or udp6 for IPv6 sockets).
inline std::vector<PortSocket> portSockets(const std::string& table, const std::string& local) {
  std::ifstream in(table);
  std::vector<PortSocket> out;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string slot, address, remote, field;
    fields >> slot >> address >> remote;
    if (!address.ends_with(local)) continue;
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

}  // namespace marovek::test
