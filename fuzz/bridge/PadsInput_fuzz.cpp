// Pad controllers' input through the pad runtime: a first line with the core's pad messages
// (a JSON object with any of "smc", "maps", "learn", "init", "roles"), then records of
// [target, length, bytes…] played from one controller's port (targets 0…4: the five known
// controllers, 5: a learned one named "Generic"; 6: an acknowledgement of the SMC-PAD's LEDs;
// 7: time passes by length × 10 ms). Every message the runtime builds itself (quantize, knobs,
// relative controls, keys) must be one MIDI channel message; the table's own lists go as given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string_view>

#include "bridge/Pads.h"
#include "platform/Clock.h"
#include "platform/Queue.h"
#include "platform/VirtualClock.h"
#include "shared/JSRead.h"

using namespace marovek;
using namespace marovek::bridge;
using Bytes = Pads::Bytes;

namespace {

struct Ports : Pads::Ports {
  struct In : Input {
    Ports* ports;
    int id;
    ~In() override { ports->listeners.erase(id); }
  };
  std::vector<MidiEndpoint> srcs, dsts;
  std::map<int, std::pair<MidiRef, Handler>> listeners;
  int lastId = 0;

  Ports() {
    const char* both[] = {"SMC-PAD Pocket-Private", "JP-Mini Port 3", "LPMiniMK3 MIDI",
                          "APC mini mk2 Control"};
    const char* inputs[] = {"SMC-PAD Pocket-Master", "JP-Mini Port 1", "MPK mini 3",
                            "LPMiniMK3 MIDI", "APC mini mk2 Control", "Generic"};
    MidiRef ref = 1;
    for (const char* n : inputs) srcs.push_back({ref++, ref, n, {}});
    srcs.push_back({ref++, ref, both[0], {}});
    for (const char* n : both) dsts.push_back({ref++, ref, n, {}});
  }
  std::vector<MidiEndpoint> sources() override { return srcs; }
  std::vector<MidiEndpoint> destinations() override { return dsts; }
  std::unique_ptr<Input> listen(MidiRef source, bool, Handler on) override {
    auto in = std::make_unique<In>();
    in->ports = this;
    in->id = ++lastId;
    listeners[in->id] = {source, std::move(on)};
    return in;
  }
  void send(MidiRef, const Bytes& m) override {
    if (m.empty() || m[0] != 0xF0 || m.back() != 0xF7) std::abort();
  }
  void play(size_t source, const Bytes& m) {
    std::vector<Handler> to;
    for (auto& [id, l] : listeners)
      if (l.first == srcs[source].ref) to.push_back(l.second);
    for (auto& h : to) h(m);
  }
};

// Every list of numbers anywhere in the value, as the table's message lists read.
void literals(const JS& v, std::set<Bytes>& out) {
  if (const auto* a = v.array()) {
    JS wrapped = JS::Array{v};
    for (auto& m : jmsgs(&wrapped)) out.insert(m);
    for (const auto& e : *a) literals(e, out);
  } else if (const auto* o = v.object()) {
    for (const auto& [k, e] : *o) literals(e, out);
  }
}

void drain() {
  for (int i = 0; i < 4; ++i) {
    bool done = false;
    Queue::main().async([&] { done = true; });
    Queue::runMainUntil([&] { return done; }, std::chrono::seconds(5));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VirtualClock clock;
  clock.advance(std::chrono::hours(1));
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t nl = text.find('\n');
  std::string_view head = text.substr(0, nl);
  std::string_view rest = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);

  std::set<Bytes> given;
  Pads::Hooks h;
  h.toSerato = [&given](const Bytes& m) {
    if (given.count(m)) return;
    if (m.size() != 3 || m[0] < 0x80 || m[0] > 0xEF || m[1] > 127 || m[2] > 127) std::abort();
  };
  h.onSeqStep = [](int, int) {};
  h.onEvent = [](const std::string&, bool) {};
  h.onTempo = [](int, double) {};
  h.onLearn = [](const std::string&, const Bytes& m) {
    if (m.size() < 3) std::abort();
  };
  h.onInputs = [](const std::vector<std::string>&) {};
  h.log = [](const std::string&) {};
  auto ports = std::make_shared<Ports>();
  {
    Pads pads(h);
    if (auto v = JS::parse(head); v && v->object()) {
      literals(*v, given);
      if (const JS* t = (*v)["init"]; t && t->object()) pads.consts = *t;
      if (const JS* t = (*v)["smc"]; t && t->object()) pads.setTable(*t);
      if (const JS* t = (*v)["roles"]) pads.setRoles(*t);
      if (const JS* t = (*v)["maps"]) pads.setMaps(*t);
      if (const JS* t = (*v)["learn"]) pads.setLearn(*t);
    }
    pads.start(ports);
    drain();
    for (size_t i = 0; i + 2 <= rest.size();) {
      auto target = static_cast<uint8_t>(rest[i]) & 7;
      size_t len = static_cast<uint8_t>(rest[i + 1]) & 15;
      i += 2;
      if (target == 7) {
        clock.advance(std::chrono::milliseconds(10 * (len + 1)));
      } else if (target == 6) {
        ports->play(6, {0xF0, 0x00, 0x32, 0x01, 0x08, 0xF7});
      } else {
        Bytes m(rest.begin() + static_cast<ptrdiff_t>(i),
                rest.begin() + static_cast<ptrdiff_t>(std::min(i + len, rest.size())));
        ports->play(target, m);
      }
      if (target < 6) i += len;
      drain();
    }
    clock.advance(std::chrono::seconds(3));
    drain();
  }
  drain();
  return 0;
}
