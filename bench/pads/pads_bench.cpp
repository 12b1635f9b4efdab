// Pad controllers in the Bridge, measured against what they cannot beat, in the same run:
//  - BM_PadToSerato: a pad press played into a JACK source named like the MPK mini 3, until
//    Serato's JACK reader holds the table's message, through the built MAROVEK Bridge and
//    through a bare relay (in port → ring → thread → ring → out port, no decoding). p50 and
//    p99 in ms and the ratios Bridge / relay (goal: ≤ 1.1). Needs a JACK server
//    (JACK_DEFAULT_SERVER) and UDP port 47400 free (run under tests/isolate.sh net jack).
//  - BM_LaunchpadRepaint: a 32-cell repaint in process, timed at the LED sends, against its
//    pacing floor of 32 × 2 ms (goal: ≤ 1.1).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/BridgeRun.h"
#include "bridge/Pads.h"
#include "platform/Queue.h"
#include "platform/midi/MidiClient.h"
#include "shared/Ump.h"

namespace marovek {
namespace {

using bench::Clock;
using bench::pct;
using bench::Reader;
using Bytes = std::vector<uint8_t>;
constexpr int ROUNDS = 300;

UMPEventList list(const Bytes& m) {
  UMPEventList l;
  l.add(ump(m));
  return l;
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

  // Pads 0…7 (notes 44…51 on channel 10) each play controller 1 with their own value.
  std::string pm;
  for (int p = 0; p < 16; ++p) {
    if (p) pm += ',';
    pm += R"({"d":[[176,1,)";
    pm += std::to_string(p % 8);
    pm += "]]}";
  }
  bench::BridgeProcess proc(R"({"smc":{"c":[],"a":[],"pm":[)" + pm + "]}}\n");

  for (auto _ : state) {
    if (!proc.started(state)) break;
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
    bench::reportLatency(state, bridge, bare);
    state.counters["p99_ratio"] = pct(bridge, 0.99) / std::max(pct(bare, 0.99), 1e-6);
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
