// Latency of one phone datagram until Serato's JACK reader holds the message: through the built
// MAROVEK Bridge, and through a bare relay (recv → the MIDI client's ring → its JACK port) in the
// same run. Reported as p50 and p99 in milliseconds and the ratio Bridge / relay (goal: ≤ 1.1).
// Needs a JACK server (JACK_DEFAULT_SERVER) and UDP port 47400 free.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/BridgeRun.h"
#include "platform/midi/MidiClient.h"
#include "shared/Ump.h"

namespace marovek {
namespace {

using bench::Clock;
using bench::Reader;
constexpr int ROUNDS = 400;
constexpr uint16_t RELAY_PORT = 47418;
const std::string TOKEN("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);

std::vector<double> measure(Reader& r, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  std::vector<double> out;
  // A peer that has answered nothing after five rounds ends the measure instead of stalling it.
  for (int i = 0; i < ROUNDS && !(out.empty() && i >= 5); ++i) {
    int tag = i % 128;
    std::string p{
        'M', static_cast<char>(i >> 8), static_cast<char>(i & 0xFF), static_cast<char>(0xB0),
        1,   static_cast<char>(tag)};
    p += TOKEN;
    auto sent = Clock::now();
    ::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::unique_lock lock(r.mu);
    if (r.cv.wait_for(lock, std::chrono::seconds(1), [&] { return r.last == tag; }))
      out.push_back(std::chrono::duration<double, std::milli>(r.at - sent).count());
    r.last = -1;
  }
  ::close(fd);
  return out;
}

void BM_UdpToSerato(benchmark::State& state) {
  Reader r;
  auto relay = MidiClient::create("bench relay");
  if (!r.client || !relay) {
    state.SkipWithError("no JACK server");
    return;
  }
  // The bare relay: one socket, one thread, the client's own ring and JACK port.
  MidiRef src = relay->virtualSource("bare relay");
  int rfd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(RELAY_PORT);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ::bind(rfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::atomic<bool> quit{false};
  std::thread bare([&] {
    uint8_t buf[2048];
    while (!quit) {
      ssize_t n = ::recv(rfd, buf, sizeof buf, 0);
      if (n >= 14) {
        UMPEventList l;
        l.add(ump(std::vector<uint8_t>(buf + 3, buf + 6)));
        relay->received(src, l);
      }
    }
  });

  bench::BridgeProcess proc(R"({"allow":[["127.0.0.1","0123456789abcdef"]]})"
                            "\n");

  for (auto _ : state) {
    if (!proc.started(state)) break;
    if (!r.connect("MAROVEK WiFi") || !r.connect("bare relay")) {
      state.SkipWithError("endpoints not found (is port 47400 free?)");
      break;
    }
    auto bridge = measure(r, 47400);
    auto bareMs = measure(r, RELAY_PORT);
    bench::reportLatency(state, bridge, bareMs);
  }
  quit = true;
  ::shutdown(rfd, SHUT_RDWR);
  int wake = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ::sendto(wake, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::close(wake);
  bare.join();
  ::close(rfd);
}
BENCHMARK(BM_UdpToSerato)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace marovek
