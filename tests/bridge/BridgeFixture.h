// The Bridge in process on a virtual clock: what it plays to Serato, sends to the core and to
// phones is recorded; phones are socket addresses made up by the test.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bridge/Bridge.h"
#include "shared/Addr.h"
#include "platform/VirtualClock.h"
#include "tests/peers/fake_phone/UdpPhone.h"

namespace marovek::bridge::test {

using namespace std::chrono_literals;

inline const std::string TOKEN = "0123456789abcdef";

struct Sent {
  std::string bytes;
  std::string to;  // host|port
};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Bridge::Io io;
    io.toSerato = [this](const Bytes& b) { serato.push_back(b); };
    io.toCore = [this](const JS& m) { core.push_back(m); };
    io.log = [this](const std::string& l) { logs.push_back(l); };
    io.udpSend = [this](const std::string& b, const Phone& p) {
      auto [host, port] = addrString(p.addr, p.len);
      udp.push_back({b, host + "|" + std::to_string(port)});
    };
    io.openSocket = [this](const Phone& p) -> std::shared_ptr<void> {
      auto [host, port] = addrString(p.addr, p.len);
      std::string key = host + "|" + std::to_string(port);
      ++opened;
      ++sockets[key];
      return std::shared_ptr<void>(new int, [this, key](void* s) {
        delete static_cast<int*>(s);
        --sockets[key];
      });
    };
    bridge = std::make_unique<Bridge>(io, false);
    clock.advance(1h);  // away from time 0, where "never" would look recent
  }
  void TearDown() override { bridge.reset(); }

  // An IPv4 phone as the dual-stack socket sees it.
  static sockaddr_storage addr(const std::string& ip4, uint16_t port, socklen_t* len) {
    sockaddr_storage s{};
    auto* a = reinterpret_cast<sockaddr_in6*>(&s);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    std::string mapped = "::ffff:" + ip4;
    inet_pton(AF_INET6, mapped.c_str(), &a->sin6_addr);
    *len = sizeof(sockaddr_in6);
    return s;
  }
  void allow(const std::string& ip = "127.0.0.1", const std::string& token = TOKEN) {
    bridge->onMessage(JS::Object{{"allow", JS::Array{JS::Array{ip, token}}}});
  }
  void packet(const std::string& bytes, const std::string& ip = "127.0.0.1",
              uint16_t port = 5000) {
    socklen_t len;
    auto a = addr(ip, port, &len);
    bridge->onPacket({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, a, len);
  }
  void midi(uint16_t seq, uint8_t st, uint8_t d1, uint8_t d2, uint16_t port = 5000) {
    std::string p{'M', static_cast<char>(seq >> 8), static_cast<char>(seq & 0xFF),
                  static_cast<char>(st), static_cast<char>(d1), static_cast<char>(d2)};
    packet(p + fake::UdpPhone::tokenBytes(TOKEN), "127.0.0.1", port);
  }
  // What Serato got since the last take.
  std::vector<Bytes> take() {
    auto out = std::move(serato);
    serato.clear();
    return out;
  }

  VirtualClock clock;
  std::unique_ptr<Bridge> bridge;
  std::vector<Bytes> serato;
  std::vector<JS> core;
  std::vector<std::string> logs;
  std::vector<Sent> udp;
  // The entries' own sockets: how many are open per phone key, and how many were opened.
  std::map<std::string, int> sockets;
  int opened = 0;
};

}  // namespace marovek::bridge::test
