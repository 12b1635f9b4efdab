// The sockets of the Bridge's UDP port (47400) as the kernel lists them in /proc/net/udp6.
#pragma once

#include <vector>

#include "tests/UdpPortSockets.h"

namespace marovek::bridge::test {

using marovek::test::PortSocket;

inline std::vector<PortSocket> portSockets() {
  return marovek::test::portSockets("/proc/net/udp6", ":B928");
}

}  // namespace marovek::bridge::test
