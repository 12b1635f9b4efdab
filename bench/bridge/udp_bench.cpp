// Latency of one phone datagram until Serato's JACK reader holds the message: through the built
// MAROVEK Bridge, and through a bare relay (recv → the MIDI client's ring → its JACK port) in the
// same run. Reported as p50 and p99 in milliseconds and the ratio Bridge / relay (goal: ≤ 1.1).
// Needs a JACK server (JACK_DEFAULT_SERVER) and UDP port 47400 free.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Spawn.h"
#include "platform/midi/MidiClient.h"
#include "shared/Ump.h"

namespace marovek {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int ROUNDS = 400;
constexpr uint16_t RELAY_PORT = 47418;
const std::string TOKEN("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);

// Serato's side: records when each tagged controller value arrives.
struct Reader {
  std::mutex mu;
  std::condition_variable cv;
  int last = -1;
  Clock::time_point at;
  std::shared_ptr<MidiClient> client = MidiClient::create("bench serato");
  MidiRef in = client ? client->inputPort("in",
                                          [this](const UMPEventList& l) {
                                            auto now = Clock::now();
                                            std::lock_guard lock(mu);
                                            for (uint32_t w : l.words())
                                              last = static_cast<int>(w & 0x7F);
                                            at = now;
                                            cv.notify_all();
                                          })
                      : 0;

  bool connect(const std::string& name) {
    for (int i = 0; i < 200; ++i) {
      for (const auto& e : client->sources())
        if (e.name.find(name) != std::string::npos && client->connectSource(in, e.ref)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          return true;
        }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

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

  int sv[2];
  Spawn::socketPair(sv);
  Spawn::Options o;
  o.open(0, "/dev/null", O_RDONLY).open(1, "/dev/null", O_WRONLY).dup(sv[1], 3);
  o.setEnv("NODE_CHANNEL_FD", "3");
  pid_t pid = Spawn::start(MAROVEK_BINARY_DIR "/bin/MAROVEK Bridge", {}, o);
  ::close(sv[1]);
  std::string allow = R"({"allow":[["127.0.0.1","0123456789abcdef"]]})"
                      "\n";
  ::send(sv[0], allow.data(), allow.size(), MSG_NOSIGNAL);

  for (auto _ : state) {
    // A Bridge that could not bind its port (another one holds 47400) has ended by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      state.SkipWithError("the Bridge ended at start (is port 47400 free?)");
      break;
    }
    if (!r.connect("MAROVEK WiFi") || !r.connect("bare relay")) {
      state.SkipWithError("endpoints not found (is port 47400 free?)");
      break;
    }
    auto bridge = measure(r, 47400);
    auto bareMs = measure(r, RELAY_PORT);
    state.counters["bridge_p50_ms"] = pct(bridge, 0.5);
    state.counters["bridge_p99_ms"] = pct(bridge, 0.99);
    state.counters["relay_p50_ms"] = pct(bareMs, 0.5);
    state.counters["relay_p99_ms"] = pct(bareMs, 0.99);
    state.counters["p50_ratio"] = pct(bridge, 0.5) / std::max(pct(bareMs, 0.5), 1e-6);
    state.counters["samples"] = static_cast<double>(std::min(bridge.size(), bareMs.size()));
  }
  quit = true;
  ::shutdown(rfd, SHUT_RDWR);
  int wake = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ::sendto(wake, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::close(wake);
  bare.join();
  ::close(rfd);
  ::close(sv[0]);
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
}
BENCHMARK(BM_UdpToSerato)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace marovek
