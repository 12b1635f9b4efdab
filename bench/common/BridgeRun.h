// What the Bridge's latency benchmarks share: Serato's JACK reader, the built MAROVEK Bridge
// started as its Helper starts it, and the latency counters of one run against a bare relay.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Spawn.h"
#include "platform/midi/MidiClient.h"

namespace marovek::bench {

using Clock = std::chrono::steady_clock;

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

inline double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// The built MAROVEK Bridge, its channel on fd 3 and `firstLine` sent on it; ended with the object.
class BridgeProcess {
 public:
  explicit BridgeProcess(const std::string& firstLine) {
    int sv[2];
    Spawn::socketPair(sv);
    Spawn::Options o;
    o.open(0, "/dev/null", O_RDONLY).open(1, "/dev/null", O_WRONLY).dup(sv[1], 3);
    o.setEnv("NODE_CHANNEL_FD", "3");
    pid_ = Spawn::start(MAROVEK_BINARY_DIR "/bin/MAROVEK Bridge", {}, o);
    ::close(sv[1]);
    channel_ = sv[0];
    ::send(channel_, firstLine.data(), firstLine.size(), MSG_NOSIGNAL);
  }
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;
  ~BridgeProcess() {
    ::close(channel_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // A Bridge that could not bind its port (another one holds 47400) has ended by now: false,
  // and the benchmark skipped.
  bool started(benchmark::State& state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (::waitpid(pid_, nullptr, WNOHANG) != pid_) return true;
    pid_ = -1;
    state.SkipWithError("the Bridge ended at start (is port 47400 free?)");
    return false;
  }

 private:
  pid_t pid_ = -1;
  int channel_ = -1;
};

// p50 and p99 of both ways in ms, the p50 ratio Bridge / relay, and the samples behind them.
inline void reportLatency(benchmark::State& state, const std::vector<double>& bridge,
                          const std::vector<double>& relay) {
  state.counters["bridge_p50_ms"] = pct(bridge, 0.5);
  state.counters["bridge_p99_ms"] = pct(bridge, 0.99);
  state.counters["relay_p50_ms"] = pct(relay, 0.5);
  state.counters["relay_p99_ms"] = pct(relay, 0.99);
  state.counters["p50_ratio"] = pct(bridge, 0.5) / std::max(pct(relay, 0.5), 1e-6);
  state.counters["samples"] = static_cast<double>(std::min(bridge.size(), relay.size()));
}

}  // namespace marovek::bench
