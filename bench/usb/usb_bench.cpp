// Round trip of one 400-byte phone message: out through the cable link, echoed back by a fake
// phone (another MIDI client), reassembled and handed to onSysex on the main queue; against the
// same SysEx bytes sent around a bare ring of two JACK clients (out -> echo -> in) with nothing
// but JACK's own ring buffer and ports. Both are quantised by the server's period, so the ratio
// shows what the link and the MIDI layer add on top of JACK. Needs the test JACK server.
#include <benchmark/benchmark.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/Queue.h"
#include "platform/midi/MidiClient.h"
#include "tools/core/phone/Usb.h"

namespace marovek {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using SteadyClock = std::chrono::steady_clock;

constexpr int ROUNDS = 40;
constexpr int WARMUP = 3;
constexpr size_t MESSAGE = 400;
constexpr size_t RING_BYTES = 1 << 16;  // as the MIDI layer's rings

std::string unique(const std::string& base) { return base + " " + std::to_string(getpid()); }

Bytes phoneMessage() {
  Bytes m{0x7D, 'K', 'Q', 0x01};
  while (m.size() < MESSAGE) m.push_back(uint8_t(m.size() % 0x80));
  return m;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * (v.size() - 1) + 0.5))];
}

// The cable link and a phone that plays back whatever it gets.
class LinkRing {
 public:
  bool open() {
    usb = Usb::make(unique("bench phone"));
    phone = MidiClient::create(unique("bench echo"));
    if (!phone) return false;
    const std::string name = usb->portName;
    src = phone->virtualSource(name);
    phone->virtualDestination(name, [this](const UMPEventList& l) { phone->received(src, l); });
    usb->onSysex = [this](const Bytes& m) { got = m.size(); };
    // JACK shows new ports to other clients a little later.
    const auto end = SteadyClock::now() + 5s;
    while (!(usb->connected() && usb->source()) && SteadyClock::now() < end) {
      usb->connect();
      std::this_thread::sleep_for(10ms);
    }
    return usb->connected() && usb->source();
  }
  // Milliseconds for one round trip; negative when the message did not come back.
  double trip(const Bytes& m) {
    got = 0;
    const auto t0 = SteadyClock::now();
    usb->send(m);
    if (!Queue::runMainUntil([&] { return got == m.size(); }, 2s)) return -1;
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
  }

 private:
  std::shared_ptr<Usb> usb;
  std::shared_ptr<MidiClient> phone;
  MidiRef src = 0;
  size_t got = 0;
};

// Two bare JACK clients: the sender writes from a ring into its output at the next cycle, the
// echo copies its input to its output, and the sender flags what comes back.
class BareRing {
 public:
  ~BareRing() {
    for (auto* c : {a, b})
      if (c) jack_client_close(c);
    if (ring) jack_ringbuffer_free(ring);
  }
  bool open() {
    a = jack_client_open(unique("bench bare").c_str(), JackNoStartServer, nullptr);
    b = jack_client_open(unique("bench bare echo").c_str(), JackNoStartServer, nullptr);
    if (!a || !b) return false;
    ring = jack_ringbuffer_create(RING_BYTES);
    aOut = jack_port_register(a, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    aIn = jack_port_register(a, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    bIn = jack_port_register(b, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    bOut = jack_port_register(b, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    jack_set_process_callback(a, &BareRing::sender, this);
    jack_set_process_callback(b, &BareRing::echo, this);
    if (jack_activate(a) || jack_activate(b)) return false;
    return !jack_connect(a, jack_port_name(aOut), jack_port_name(bIn)) &&
           !jack_connect(a, jack_port_name(bOut), jack_port_name(aIn));
  }
  double trip(const Bytes& sysex) {
    back.store(0);
    const auto t0 = SteadyClock::now();
    const uint32_t size = uint32_t(sysex.size());
    jack_ringbuffer_write(ring, reinterpret_cast<const char*>(&size), 4);
    jack_ringbuffer_write(ring, reinterpret_cast<const char*>(sysex.data()), size);
    while (back.load() != sysex.size()) {
      if (SteadyClock::now() - t0 > 2s) return -1;
      std::this_thread::sleep_for(50us);
    }
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
  }

 private:
  static int sender(jack_nframes_t n, void* arg) {
    auto* self = static_cast<BareRing*>(arg);
    void* out = jack_port_get_buffer(self->aOut, n);
    jack_midi_clear_buffer(out);
    uint32_t size = 0;
    // trip() writes the length and the bytes one after the other, and may be preempted between
    // the two: a message is taken only once all of it is there.
    if (jack_ringbuffer_read_space(self->ring) >= 4) {
      jack_ringbuffer_peek(self->ring, reinterpret_cast<char*>(&size), 4);
      if (jack_ringbuffer_read_space(self->ring) < 4 + size) size = 0;
    }
    if (size > 0) {
      if (jack_midi_data_t* dst = jack_midi_event_reserve(out, 0, size)) {
        jack_ringbuffer_read_advance(self->ring, 4);
        jack_ringbuffer_read(self->ring, reinterpret_cast<char*>(dst), size);
      }
    }
    void* in = jack_port_get_buffer(self->aIn, n);
    jack_midi_event_t ev;
    for (uint32_t i = 0; jack_midi_event_get(&ev, in, i) == 0; ++i) self->back.store(ev.size);
    return 0;
  }
  static int echo(jack_nframes_t n, void* arg) {
    auto* self = static_cast<BareRing*>(arg);
    void* in = jack_port_get_buffer(self->bIn, n);
    void* out = jack_port_get_buffer(self->bOut, n);
    jack_midi_clear_buffer(out);
    jack_midi_event_t ev;
    for (uint32_t i = 0; jack_midi_event_get(&ev, in, i) == 0; ++i)
      jack_midi_event_write(out, ev.time, ev.buffer, ev.size);
    return 0;
  }

  jack_client_t *a = nullptr, *b = nullptr;
  jack_port_t *aOut = nullptr, *aIn = nullptr, *bIn = nullptr, *bOut = nullptr;
  jack_ringbuffer_t* ring = nullptr;
  std::atomic<size_t> back{0};
};

void BM_SysexRoundTrip(benchmark::State& state) {
  LinkRing link;
  BareRing bare;
  if (!link.open() || !bare.open()) {
    state.SkipWithError("no JACK server, or the rings could not be set up");
    return;
  }
  const Bytes message = phoneMessage();
  Bytes sysex{0xF0};
  sysex.insert(sysex.end(), message.begin(), message.end());
  sysex.push_back(0xF7);

  std::vector<double> viaLink, viaBare;
  for (auto _ : state) {
    for (int i = 0; i < WARMUP + ROUNDS; ++i) {
      const double l = link.trip(message), r = bare.trip(sysex);
      if (l < 0 || r < 0) {
        state.SkipWithError("a message did not come back");
        return;
      }
      if (i >= WARMUP) viaLink.push_back(l), viaBare.push_back(r);
    }
  }
  const double l50 = percentile(viaLink, 0.5), l99 = percentile(viaLink, 0.99);
  const double r50 = percentile(viaBare, 0.5), r99 = percentile(viaBare, 0.99);
  state.counters["link_p50_ms"] = l50;
  state.counters["link_p99_ms"] = l99;
  state.counters["bare_p50_ms"] = r50;
  state.counters["bare_p99_ms"] = r99;
  state.counters["ratio_p50"] = l50 / r50;
  state.counters["ratio_p99"] = l99 / r99;
}
BENCHMARK(BM_SysexRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace marovek

BENCHMARK_MAIN();
