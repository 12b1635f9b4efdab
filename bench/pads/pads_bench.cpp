// Pad controllers in the Bridge, measured against what they cannot beat, in the same run:
//  - BM_PadToSerato: a pad press played into a JACK source named like the MPK mini 3, until
//    Serato's JACK reader holds the table's message, through the built MAROVEK Bridge and
//    through a bare relay (in port → ring → thread → ring → out port, no decoding). p50 and
//    p99 in ms and the ratios Bridge / relay (goal: ≤ 1.1). Needs a JACK server
//    (JACK_DEFAULT_SERVER) and UDP port 47400 free (run under tests/isolate.sh net jack).
//  - BM_LaunchpadRepaint: a 32-cell repaint in process, timed at the LED sends, against its
//    pacing floor of 32 × 2 ms (goal: ≤ 1.1).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/Pads.h"
#include "platform/Queue.h"
#include "platform/Spawn.h"
#include "platform/midi/MidiClient.h"
#include "shared/Ump.h"

namespace marovek {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
constexpr int ROUNDS = 300;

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

UMPEventList list(const Bytes& m) {
  UMPEventList l;
  l.add(ump(m));
  return l;
}

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// Plays `press(tag)` into the source and waits for the tag at the reader.
std::vector<double> measure(Reader& r, MidiClient& pad, MidiRef src,
                            const std::function<Bytes(int)>& press,
                            const std::function<Bytes(int)>& release) {
  std::vector<double> out;
  for (int i = 0; i < ROUNDS && !(out.empty() && i >= 5); ++i) {
    int tag = i % 8;
    {
      std::lock_guard lock(r.mu);
      r.last = -1;
    }
    auto sent = Clock::now();
    pad.received(src, list(press(tag)));
    std::unique_lock lock(r.mu);
    if (r.cv.wait_for(lock, std::chrono::seconds(1), [&] { return r.last == tag; }))
      out.push_back(std::chrono::duration<double, std::milli>(r.at - sent).count());
    lock.unlock();
    if (release) pad.received(src, list(release(tag)));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return out;
}

void BM_PadToSerato(benchmark::State& state) {
  Reader r;
  auto pad = MidiClient::create("bench pad");
  auto relay = MidiClient::create("bench relay");
  if (!r.client || !pad || !relay) {
    state.SkipWithError("no JACK server");
    return;
  }
  MidiRef mpk = pad->virtualSource("MPK mini 3 MIDI 1");
  MidiRef raw = pad->virtualSource("bench pad raw");
  // The bare relay: its input port's receive thread plays each list into its source.
  MidiRef out = relay->virtualSource("bare relay");
  MidiRef rin = relay->inputPort("in", [&](const UMPEventList& l) { relay->received(out, l); });

  int sv[2];
  Spawn::socketPair(sv);
  Spawn::Options o;
  o.open(0, "/dev/null", O_RDONLY).open(1, "/dev/null", O_WRONLY).dup(sv[1], 3);
  o.setEnv("NODE_CHANNEL_FD", "3");
  pid_t pid = Spawn::start(MAROVEK_BINARY_DIR "/bin/MAROVEK Bridge", {}, o);
  ::close(sv[1]);
  // Pads 0…7 (notes 44…51 on channel 10) each play controller 1 with their own value.
  std::string pm;
  for (int p = 0; p < 16; ++p) {
    if (p) pm += ',';
    pm += R"({"d":[[176,1,)";
    pm += std::to_string(p % 8);
    pm += "]]}";
  }
  std::string table = R"({"smc":{"c":[],"a":[],"pm":[)" + pm + "]}}\n";
  ::send(sv[0], table.data(), table.size(), MSG_NOSIGNAL);

  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      state.SkipWithError("the Bridge ended at start (is port 47400 free?)");
      break;
    }
    bool linked = false;
    for (int i = 0; i < 100 && !linked; ++i) {
      for (const auto& e : relay->sources())
        if (e.name == "bench pad raw") linked = relay->connectSource(rin, e.ref);
      if (!linked) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!linked || !r.connect("MAROVEK WiFi") || !r.connect("bare relay")) {
      state.SkipWithError("endpoints not found");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the Bridge's scan opens it
    auto bridge = measure(
        r, *pad, mpk, [](int t) { return Bytes{0x99, static_cast<uint8_t>(44 + t), 100}; },
        [](int t) { return Bytes{0x89, static_cast<uint8_t>(44 + t), 0}; });
    auto bare = measure(
        r, *pad, raw, [](int t) { return Bytes{0xB0, 1, static_cast<uint8_t>(t)}; }, {});
    state.counters["bridge_p50_ms"] = pct(bridge, 0.5);
    state.counters["bridge_p99_ms"] = pct(bridge, 0.99);
    state.counters["relay_p50_ms"] = pct(bare, 0.5);
    state.counters["relay_p99_ms"] = pct(bare, 0.99);
    state.counters["p50_ratio"] = pct(bridge, 0.5) / std::max(pct(bare, 0.5), 1e-6);
    state.counters["p99_ratio"] = pct(bridge, 0.99) / std::max(pct(bare, 0.99), 1e-6);
    state.counters["samples"] = static_cast<double>(std::min(bridge.size(), bare.size()));
  }
  ::close(sv[0]);
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
}
BENCHMARK(BM_PadToSerato)->Iterations(1)->Unit(benchmark::kMillisecond);

// A Launchpad on made-up ports; LED sends are timed as they happen.
struct LedPorts : bridge::Pads::Ports {
  struct In : Input {};
  std::vector<Clock::time_point> sends;
  std::vector<MidiEndpoint> sources() override { return {{1, 1, "LPMiniMK3 MIDI Out", {}}}; }
  std::vector<MidiEndpoint> destinations() override {
    return {{2, 2, "LPMiniMK3 MIDI In", {}}};
  }
  std::unique_ptr<Input> listen(MidiRef, bool, Handler) override { return std::make_unique<In>(); }
  void send(MidiRef, const Bytes& m) override {
    if (m.size() == 13) sends.push_back(Clock::now());
  }
};

void BM_LaunchpadRepaint(benchmark::State& state) {
  bridge::Pads pads(bridge::Pads::Hooks{});
  auto ports = std::make_shared<LedPorts>();
  pads.start(ports);
  auto idle = [&] {
    size_t n = 0;
    Queue::runMainUntil(
        [&] {
          bool quiet = ports->sends.size() == n && !ports->sends.empty();
          n = ports->sends.size();
          return quiet && Clock::now() - ports->sends.back() > std::chrono::milliseconds(50);
        },
        std::chrono::seconds(5));
  };
  idle();
  std::vector<double> ratios;
  int colour = 0;
  for (auto _ : state) {
    ports->sends.clear();
    colour = (colour + 1) % 2;
    JS::Array c(16, JS::Array{colour ? 255 : 0, 0, colour ? 0 : 255});
    JS deck = JS::Object{{"c", c}, {"a", JS::Array{}}};
    pads.setTable(JS::Object{{"c", JS::Array{}}, {"a", JS::Array{}}, {"D", JS::Array{deck, deck}}});
    idle();
    if (ports->sends.size() != 32) {
      state.SkipWithError("not 32 sends");
      break;
    }
    // 32 gaps: the last send's own pause counts like every other.
    double ms = std::chrono::duration<double, std::milli>(ports->sends.back() -
                                                          ports->sends.front())
                    .count() +
                2;
    ratios.push_back(ms / 64);
  }
  state.counters["p50_ratio"] = pct(ratios, 0.5);
  state.counters["p99_ratio"] = pct(ratios, 0.99);
}
BENCHMARK(BM_LaunchpadRepaint)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace marovek

BENCHMARK_MAIN();
