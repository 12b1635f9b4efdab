// The Bridge in process on a virtual clock for the fuzz targets: outputs are counted and
// checked for shape, never sent anywhere.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <memory>

#include "bridge/Bridge.h"
#include "platform/Clock.h"
#include "platform/VirtualClock.h"

namespace marovek::bridge::fuzz {

inline const char TOKEN[] = "0123456789abcdef";

struct World {
  VirtualClock clock;
  std::unique_ptr<Bridge> bridge;

  World() {
    clock.advance(std::chrono::hours(1));
    Bridge::Io io;
    // Everything the Bridge builds or relays must be a whole MIDI message.
    io.toSerato = [](const Bytes& b) {
      if (b.empty() || b[0] < 0x80) std::abort();
    };
    io.toCore = [](const JS&) {};
    io.log = [](const std::string&) {};
    io.udpSend = [](const std::string& b, const Phone&) {
      if (b.empty() || b.size() > 9) std::abort();
    };
    bridge = std::make_unique<Bridge>(io, false);
    bridge->onMessage(JS::Object{{"allow", JS::Array{JS::Array{"127.0.0.1", TOKEN},
                                                     JS::Array{"::1", TOKEN}}}});
  }
  ~World() { bridge.reset(); }

  static sockaddr_storage phone(int which, socklen_t* len) {
    sockaddr_storage s{};
    auto* a = reinterpret_cast<sockaddr_in6*>(&s);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(5000 + (which & 3)));
    inet_pton(AF_INET6, which & 4 ? "::1" : "::ffff:127.0.0.1", &a->sin6_addr);
    *len = sizeof(sockaddr_in6);
    return s;
  }
  // Time passes as the main queue and the step clock see it.
  void advance(int ms) {
    clock.advance(std::chrono::milliseconds(ms));
    for (const auto& e : bridge->clock().takeDue(hrMs())) bridge->clock().fire(e);
  }
};

}  // namespace marovek::bridge::fuzz
