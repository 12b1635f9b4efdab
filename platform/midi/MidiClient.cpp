#include "platform/midi/MidiClient.h"

#include <jack/midiport.h>
#include <jack/uuid.h>

#include <algorithm>
#include <cstring>

#include "platform/midi/MidiClientImpl.h"
#include "platform/midi/MidiRefs.h"
#include "shared/Ump.h"

namespace marovek {

using namespace midi_impl;

namespace {

const char* roleText(Role r) {
  switch (r) {
    case Role::Source:
      return "source";
    case Role::Destination:
      return "destination";
    default:
      return "port";
  }
}

// Copies n bytes at `offset` from the readable part of a ring, across its wrap.
void ringPeek(jack_ringbuffer_t* rb, size_t offset, void* dst, size_t n) {
  jack_ringbuffer_data_t v[2];
  jack_ringbuffer_get_read_vector(rb, v);
  auto* out = static_cast<char*>(dst);
  for (auto& part : v) {
    if (offset >= part.len) {
      offset -= part.len;
      continue;
    }
    size_t k = std::min(n, part.len - offset);
    std::memcpy(out, part.buf + offset, k);
    out += k;
    n -= k;
    offset = 0;
    if (n == 0) break;
  }
}

// Writes one record (length word, then the bytes) and publishes it at once, so the reader never
// sees half of it. The caller checked the space.
void ringPut(jack_ringbuffer_t* rb, const uint8_t* data, uint32_t size) {
  jack_ringbuffer_data_t v[2];
  jack_ringbuffer_get_write_vector(rb, v);
  const char* parts[2] = {reinterpret_cast<const char*>(&size),
                          reinterpret_cast<const char*>(data)};
  size_t lens[2] = {4, size};
  int seg = 0;
  size_t at = 0;
  for (int p = 0; p < 2; ++p) {
    const char* src = parts[p];
    size_t n = lens[p];
    while (n > 0) {
      size_t k = std::min(n, v[seg].len - at);
      std::memcpy(v[seg].buf + at, src, k);
      src += k;
      n -= k;
      at += k;
      if (at == v[seg].len) {
        seg = 1;
        at = 0;
      }
    }
  }
  jack_ringbuffer_write_advance(rb, 4 + size);
}

}  // namespace

int MidiClient::Impl::process(jack_nframes_t n, void* arg) {
  auto* im = static_cast<Impl*>(arg);
  im->inCycle.store(true);  // before any slot is looked at; see freeSlot
  bool got = false;
  const size_t count = im->slotCount.load(std::memory_order_acquire);
  for (size_t i = 0; i < count; ++i) {
    Slot& s = im->slots[i];
    if (!s.live.load()) continue;
    void* buf = jack_port_get_buffer(s.port, n);
    if (!buf) continue;
    if (s.jackInput()) {
      const uint32_t events = jack_midi_get_event_count(buf);
      for (uint32_t e = 0; e < events; ++e) {
        jack_midi_event_t ev;
        if (jack_midi_event_get(&ev, buf, e) != 0 || ev.size == 0) continue;
        if (ev.size > MAX_MESSAGE || jack_ringbuffer_write_space(s.ring) < 4 + ev.size) {
          im->dropped.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        ringPut(s.ring, ev.buffer, static_cast<uint32_t>(ev.size));
        got = true;
      }
    } else {
      jack_midi_clear_buffer(buf);
      bool first = true;
      size_t budget = im->cycleBytes.load(std::memory_order_relaxed);
      while (jack_ringbuffer_read_space(s.ring) >= 4) {
        uint32_t size = 0;
        ringPeek(s.ring, 0, &size, 4);
        // A message beyond the budget goes alone, in a cycle of its own.
        if (!first && eventCost(size) > budget) break;  // the rest goes out next cycle
        jack_midi_data_t* dst = jack_midi_event_reserve(buf, 0, size);
        if (!dst) {
          if (!first) break;
          // Too big for an empty port buffer: it can never go.
          jack_ringbuffer_read_advance(s.ring, 4 + size);
          im->dropped.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        ringPeek(s.ring, 4, dst, size);
        jack_ringbuffer_read_advance(s.ring, 4 + size);
        budget -= std::min(budget, eventCost(size));
        first = false;
      }
    }
  }
  im->cycles.fetch_add(1, std::memory_order_release);
  im->inCycle.store(false);
  if (got) sem_post(&im->wake);
  return 0;
}

void MidiClient::Impl::drain() {
  std::lock_guard lock(dispatchMu);
  const size_t count = slotCount.load(std::memory_order_acquire);
  UMPEventList list;
  std::vector<uint8_t> msg;
  for (size_t i = 0; i < count; ++i) {
    Slot& s = slots[i];
    if (!s.live.load(std::memory_order_acquire) || !s.jackInput()) continue;
    list.clear();
    while (jack_ringbuffer_read_space(s.ring) >= 4) {
      uint32_t size = 0;
      ringPeek(s.ring, 0, &size, 4);
      msg.resize(size);
      ringPeek(s.ring, 4, msg.data(), size);
      jack_ringbuffer_read_advance(s.ring, 4 + size);
      std::vector<uint32_t> words = ump(msg);
      for (size_t w = 0; w < words.size(); w += PACKET_WORDS) {
        list.add(std::span(words).subspan(w, std::min(PACKET_WORDS, words.size() - w)));
      }
    }
    if (!list.empty() && s.on && *s.on) (*s.on)(list, s.refCon);
  }
}

// The hidden ports are connected again to their sources and destinations that are there and
// not connected: ones that came back, or whose connection was removed from outside.
void MidiClient::Impl::reconnect() {
  std::lock_guard lock(mu);
  if (dead.load()) return;
  for (size_t i = 0; i < slotCount.load(); ++i) {
    const Slot& s = slots[i];
    if (!s.used || (s.role != Role::Listen && s.role != Role::Conn) || s.target.empty()) continue;
    if (!jack_port_by_name(jc, s.target.c_str()) ||
        jack_port_connected_to(s.port, s.target.c_str()))
      continue;
    if (s.role == Role::Listen)
      jack_connect(jc, s.target.c_str(), jack_port_name(s.port));
    else
      jack_connect(jc, jack_port_name(s.port), s.target.c_str());
  }
}

// A port is registered under its own name at once: it is what other programs see from the first
// moment, on every server (PipeWire shows a rename to the renaming client only). The alias that
// names it as ours comes a moment later, or never reaches other clients (PipeWire); until then
// the client's mark tells it apart (see describe).
jack_port_t* MidiClient::Impl::registerPort(jack_client_t* client, const Slot& s) {
  const auto flags = s.jackInput() ? JackPortIsInput : JackPortIsOutput;
  jack_port_t* port =
      jack_port_register(client, s.shortName.c_str(), JACK_DEFAULT_MIDI_TYPE, flags, 0);
  if (port && s.alias.size() < static_cast<size_t>(jack_port_name_size()))
    jack_port_set_alias(port, s.alias.c_str());
  return port;
}

// A short name is ours while a port of this client has it, whether or not the client runs now
// (the name waits for its server), or while the server has a port of that name.
bool MidiClient::Impl::taken(const std::string& shortName) {
  for (size_t i = 0; i < slotCount.load(); ++i)
    if (slots[i].used && slots[i].shortName == shortName) return true;
  return !dead.load() && jack_port_by_name(jc, (name + ":" + shortName).c_str()) != nullptr;
}

// Without a server the slot is made without its JACK port, which comes with the next client.
std::optional<size_t> MidiClient::Impl::newSlot(Role role, const std::string& base,
                                                const std::string& display,
                                                std::shared_ptr<const SourceReceiver> on) {
  if (stopping.load()) return std::nullopt;
  size_t i = 0;
  while (i < MAX_SLOTS && slots[i].used) ++i;
  if (i == MAX_SLOTS) return std::nullopt;
  Slot& s = slots[i];
  std::string stem = base;
  std::replace(stem.begin(), stem.end(), ':', '_');
  const bool hidden = role == Role::Listen || role == Role::Conn;
  if (hidden) stem = "~" + stem;
  const size_t limit = static_cast<size_t>(jack_port_name_size()) - name.size() - 2;
  std::string shortName;
  for (int k = 1; k < 1000 && shortName.empty(); ++k) {
    std::string candidate = k == 1 ? stem : stem + " ~" + std::to_string(k);
    if (candidate.size() > limit) return std::nullopt;
    if (!taken(candidate)) shortName = std::move(candidate);
  }
  if (shortName.empty()) return std::nullopt;
  s.role = role;
  s.shortName = shortName;
  s.alias = ALIAS + roleText(role) + ":" + display;
  jack_port_t* port = nullptr;
  if (!dead.load()) {
    port = registerPort(jc, s);
    if (!port) return std::nullopt;
  }
  // A ring made here is empty, and one used before was emptied when its slot was let go: a
  // reset would only write the whole ring, making all of it resident before any data needs it.
  const size_t ringBytes = role == Role::Destination ? DESTINATION_RING_BYTES : RING_BYTES;
  if (s.ring && s.ring->size != ringBytes) {
    jack_ringbuffer_free(s.ring);
    s.ring = nullptr;
  }
  if (!s.ring) s.ring = jack_ringbuffer_create(ringBytes);
  if (!s.ring) {
    if (port) jack_port_unregister(jc, port);
    return std::nullopt;
  }
  s.used = true;
  s.serial = ++serials;
  s.port = port;
  s.ref = hidden ? 0 : MidiRefs::shared().forPort(name + ":" + shortName);
  s.owner = 0;
  s.target.clear();
  s.checkedGen = UINT64_MAX;
  s.encoder = role == Role::Source || role == Role::Conn
                  ? std::make_unique<Midi1Encoder>(MAX_MESSAGE)
                  : nullptr;
  {
    std::lock_guard d(dispatchMu);
    s.on = std::move(on);
    s.refCon.reset();
  }
  s.live.store(port != nullptr, std::memory_order_release);
  size_t count = slotCount.load();
  if (i + 1 > count) slotCount.store(i + 1, std::memory_order_release);
  return i;
}

void MidiClient::Impl::freeSlot(size_t i) {
  Slot& s = slots[i];
  if (!s.used) return;
  // What was played into an output port still goes out first: a release sent just before its
  // source ends must reach the readers. Then one whole cycle more, which clears the port's
  // buffer: JACK keeps an output buffer that is not written, and a cycle that skips the slot
  // would hand the last events over a second time. Not when the server is gone.
  if (!s.jackInput()) {
    const auto until = Clock::now() + std::chrono::milliseconds(500);
    while (jack_ringbuffer_read_space(s.ring) >= 4 && !dead.load() && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    const uint64_t seen = cycles.load(std::memory_order_acquire);
    while (cycles.load(std::memory_order_acquire) < seen + 2 && !dead.load() &&
           Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  // A cycle that starts from here on skips the slot; one already running may still hold its
  // port and ring, so wait until it is over. (Both flags are sequentially consistent: either
  // the callback sees the slot gone or this sees the callback running.)
  s.live.store(false);
  const auto until = Clock::now() + std::chrono::seconds(2);
  while (inCycle.load() && !dead.load() && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  // A client that went away took its ports with it.
  if (s.port && !dead.load()) jack_port_unregister(jc, s.port);
  std::lock_guard lock(dispatchMu);
  s.on = nullptr;
  s.refCon.reset();
  s.port = nullptr;
  s.used = false;
  s.shortName.clear();
  s.encoder.reset();
  jack_ringbuffer_reset(s.ring);
}

std::optional<size_t> MidiClient::Impl::listenSlot(MidiRef inPort, const std::string& source) {
  for (size_t i = 0; i < slotCount.load(); ++i) {
    const Slot& s = slots[i];
    if (s.used && s.role == Role::Listen && s.owner == inPort && s.target == source) return i;
  }
  return std::nullopt;
}

std::optional<size_t> MidiClient::Impl::slotOf(MidiRef ref, Role role) {
  if (ref == 0) return std::nullopt;
  for (size_t i = 0; i < slotCount.load(); ++i) {
    if (slots[i].used && slots[i].role == role && slots[i].ref == ref) return i;
  }
  return std::nullopt;
}

// JACK switches to a changed graph at a cycle boundary, and only once the running graph has
// finished, which under load takes several cycles. Wait until the change is in force and a
// few cycles have passed, so that data sent right after connecting is not lost and none
// arrives after disconnecting.
void MidiClient::Impl::settle(jack_port_t* port, const std::string& other, bool connected) {
  const auto until = Clock::now() + std::chrono::seconds(1);
  auto inForce = [&] { return (jack_port_connected_to(port, other.c_str()) != 0) == connected; };
  while (!dead.load() && !inForce() && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const uint64_t c0 = cycles.load(std::memory_order_acquire);
  while (!dead.load() && cycles.load(std::memory_order_acquire) < c0 + SETTLE_CYCLES &&
         Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool MidiClient::Impl::enqueue(Slot& s, std::span<const uint8_t> bytes) {
  if (bytes.size() > MAX_MESSAGE) {
    dropped.fetch_add(1);
    return false;
  }
  // A full ring drains within a cycle or two; wait that long rather than lose data.
  const auto until = Clock::now() + FULL_RING_WAIT;
  while (jack_ringbuffer_write_space(s.ring) < 4 + bytes.size()) {
    if (dead.load() || Clock::now() >= until) {
      dropped.fetch_add(1);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ringPut(s.ring, bytes.data(), static_cast<uint32_t>(bytes.size()));
  return true;
}

bool MidiClient::Impl::play(Slot& s, const UMPEventList& list) {
  bool ok = true;
  for (size_t p = 0; p < list.size(); ++p) {
    if (!s.encoder->encode(list.packet(p),
                           [&](std::span<const uint8_t> m) { ok &= enqueue(s, m); })) {
      dropped.fetch_add(1);
      ok = false;
    }
  }
  return ok;
}

namespace {

// A name as the endpoint's short name carries it: without the " ~2" that tells apart a source and a
// destination of the same name within one client.
std::string shownName(std::string shortName) {
  const size_t mark = shortName.rfind(" ~");
  if (mark != std::string::npos && mark + 2 < shortName.size() &&
      shortName.find_first_not_of("0123456789", mark + 2) == std::string::npos)
    shortName.resize(mark);
  return shortName;
}

}  // namespace

std::optional<MidiEndpoint> MidiClient::Impl::describe(const std::string& full) {
  jack_port_t* p = jack_port_by_name(jc, full.c_str());
  if (!p || std::strcmp(jack_port_type(p), JACK_DEFAULT_MIDI_TYPE) != 0) return std::nullopt;
  const char* shortName = jack_port_short_name(p);
  if (!shortName || shortName[0] == '~') return std::nullopt;
  const std::string client = full.substr(0, full.find(':'));
  MidiEndpoint ep;
  const size_t size = jack_port_name_size();
  std::vector<char> a(size, 0), b(size, 0);
  char* aliases[2] = {a.data(), b.data()};
  const int n = jack_port_get_aliases(p, aliases);
  bool ours = false;
  for (int k = 0; k < n && !ours; ++k) {
    std::string alias(aliases[k]);
    if (!alias.starts_with(ALIAS)) continue;
    size_t colon = alias.find(':', ALIAS.size());
    if (colon == std::string::npos) continue;
    std::string role = alias.substr(ALIAS.size(), colon - ALIAS.size());
    if (role == "port") return std::nullopt;
    ep.info.name = alias.substr(colon + 1);
    ours = true;
  }
  if (!ours && jack_port_by_name(jc, (client + ":" + MARK).c_str())) {
    // Ours, its alias not seen (yet): every port of such a client that no listing leaves out
    // is an endpoint, named as its short name says.
    ep.info.name = shownName(shortName);
    ours = true;
  }
  if (!ours) {
    // Another program's port: its client stands for the device.
    ep.info.name = shortName;
    ep.info.entity = MidiEntityInfo{std::nullopt, MidiDeviceInfo{client, 1}};
  }
  ep.ref = MidiRefs::shared().forPort(full);
  ep.uniqueId = jack_uuid_to_index(jack_port_uuid(p));
  ep.name = portName(ep.info, {});
  return ep;
}

std::vector<MidiEndpoint> MidiClient::Impl::list(bool sources) {
  std::vector<MidiEndpoint> out;
  std::shared_lock lock(jcMu);
  if (dead.load()) return out;
  const char** names = jack_get_ports(jc, nullptr, JACK_DEFAULT_MIDI_TYPE,
                                      sources ? JackPortIsOutput : JackPortIsInput);
  if (!names) return out;
  for (size_t i = 0; names[i]; ++i) {
    if (auto ep = describe(names[i])) out.push_back(std::move(*ep));
  }
  jack_free(names);
  return out;
}

std::string MidiClient::name() const {
  std::lock_guard lock(impl_->mu);
  return impl_->name;
}

bool MidiClient::online() const { return !impl_->dead.load(); }

MidiRef MidiClient::Impl::add(Role role, const std::string& label,
                              std::shared_ptr<const SourceReceiver> on) {
  std::lock_guard lock(mu);
  auto i = newSlot(role, label, label, std::move(on));
  return i ? slots[*i].ref : 0;
}

MidiRef MidiClient::virtualSource(const std::string& name) {
  return impl_->add(Role::Source, name, nullptr);
}

MidiRef MidiClient::virtualDestination(const std::string& name, Receiver on) {
  return impl_->add(Role::Destination, name,
                    std::make_shared<SourceReceiver>(
                        [on = std::move(on)](const UMPEventList& l, const std::any&) {
                          if (on) on(l);
                        }));
}

MidiRef MidiClient::outputPort(const std::string& name) {
  std::lock_guard lock(impl_->mu);
  if (impl_->stopping.load()) return 0;
  MidiRef ref = MidiRefs::shared().fresh();
  impl_->outPorts.emplace(ref, name);
  return ref;
}

MidiRef MidiClient::inputPort(const std::string& name, Receiver on) {
  SourceReceiver each = [on = std::move(on)](const UMPEventList& l, const std::any&) {
    if (on) on(l);
  };
  return inputPort(name, std::move(each));
}

MidiRef MidiClient::inputPort(const std::string& name, SourceReceiver on) {
  std::lock_guard lock(impl_->mu);
  if (impl_->stopping.load()) return 0;
  MidiRef ref = MidiRefs::shared().fresh();
  // An idle hidden port of its own shows the client on the server from the start, as a port
  // made with nothing connected yet; connections get ports of their own.
  auto idle = impl_->newSlot(Role::Listen, name, name);
  if (!idle) return 0;
  impl_->slots[*idle].owner = ref;
  impl_->inPorts.emplace(ref, Impl::InPort{name, std::make_shared<SourceReceiver>(std::move(on))});
  return ref;
}

void MidiClient::dispose(MidiRef ref) {
  std::lock_guard lock(impl_->mu);
  Impl& im = *impl_;
  const bool out = im.outPorts.erase(ref) > 0;
  if (out || im.inPorts.erase(ref)) {
    const Role hidden = out ? Role::Conn : Role::Listen;
    for (size_t i = 0; i < im.slotCount.load(); ++i) {
      if (im.slots[i].used && im.slots[i].role == hidden && im.slots[i].owner == ref) {
        im.freeSlot(i);
      }
    }
    return;
  }
  for (Role r : {Role::Source, Role::Destination}) {
    if (auto i = im.slotOf(ref, r)) {
      im.freeSlot(*i);
      return;
    }
  }
}

bool MidiClient::connectSource(MidiRef inputPort, MidiRef source, std::any ref) {
  std::lock_guard lock(impl_->mu);
  Impl& im = *impl_;
  auto port = im.inPorts.find(inputPort);
  std::string src = MidiRefs::shared().portName(source);
  if (port == im.inPorts.end() || src.empty() || im.dead.load()) return false;
  jack_port_t* sp = jack_port_by_name(im.jc, src.c_str());
  if (!sp || !(jack_port_flags(sp) & JackPortIsOutput) || !im.describe(src)) return false;
  auto i = im.listenSlot(inputPort, src);
  const bool fresh = !i;
  if (fresh) {
    i = im.newSlot(Role::Listen, port->second.name, port->second.name, port->second.on);
    if (!i) return false;
    im.slots[*i].owner = inputPort;
    im.slots[*i].target = src;
  }
  Slot& s = im.slots[*i];
  {
    std::lock_guard d(im.dispatchMu);
    s.refCon = std::move(ref);
  }
  int rc = jack_connect(im.jc, src.c_str(), jack_port_name(s.port));
  if (rc != 0 && rc != EEXIST) {
    if (fresh) im.freeSlot(*i);
    return false;
  }
  if (rc == 0) im.settle(s.port, src, true);
  return true;
}

bool MidiClient::disconnectSource(MidiRef inputPort, MidiRef source) {
  std::lock_guard lock(impl_->mu);
  Impl& im = *impl_;
  std::string src = MidiRefs::shared().portName(source);
  auto i = src.empty() ? std::nullopt : im.listenSlot(inputPort, src);
  if (!i) return false;
  // Unregistering the hidden port ends the connection; freeSlot waits for a hand-over in
  // progress, so nothing of it arrives afterwards.
  im.freeSlot(*i);
  return true;
}

bool MidiClient::send(MidiRef outputPort, MidiRef destination, const UMPEventList& list) {
  std::lock_guard lock(impl_->mu);
  Impl& im = *impl_;
  auto out = im.outPorts.find(outputPort);
  std::string dest = MidiRefs::shared().portName(destination);
  if (out == im.outPorts.end() || dest.empty() || im.dead.load()) return false;
  std::optional<size_t> conn;
  for (size_t i = 0; i < im.slotCount.load() && !conn; ++i) {
    const Slot& s = im.slots[i];
    if (s.used && s.role == Role::Conn && s.owner == outputPort && s.target == dest) conn = i;
  }
  // A long message goes out as many lists in a row: the destination found and connected for
  // the first is not looked up again while no port or connection has changed.
  const uint64_t gen = im.portsGen.load();
  if (conn && im.slots[*conn].checkedGen == gen) return im.play(im.slots[*conn], list);
  // Only a destination endpoint: not a source, not another client's input port.
  jack_port_t* dp = jack_port_by_name(im.jc, dest.c_str());
  if (!dp || !(jack_port_flags(dp) & JackPortIsInput) || !im.describe(dest)) return false;
  if (!conn) {
    // Connection ports of destinations that are gone are not needed any more.
    for (size_t i = 0; i < im.slotCount.load(); ++i) {
      const Slot& s = im.slots[i];
      if (s.used && s.role == Role::Conn && !jack_port_by_name(im.jc, s.target.c_str())) {
        im.freeSlot(i);
      }
    }
    conn = im.newSlot(Role::Conn, out->second, out->second);
    if (!conn) return false;
    im.slots[*conn].owner = outputPort;
    im.slots[*conn].target = dest;
  }
  Slot& s = im.slots[*conn];
  if (!jack_port_connected_to(s.port, dest.c_str())) {
    int rc = jack_connect(im.jc, jack_port_name(s.port), dest.c_str());
    if (rc != 0 && rc != EEXIST) return false;
    im.settle(s.port, dest, true);
  }
  s.checkedGen = gen;
  return im.play(s, list);
}

bool MidiClient::received(MidiRef source, const UMPEventList& list) {
  std::lock_guard lock(impl_->mu);
  auto i = impl_->slotOf(source, Role::Source);
  if (!i || impl_->dead.load()) return false;
  return impl_->play(impl_->slots[*i], list);
}

std::vector<MidiEndpoint> MidiClient::sources() { return impl_->list(true); }
std::vector<MidiEndpoint> MidiClient::destinations() { return impl_->list(false); }

std::string MidiClient::displayName(MidiRef endpoint) {
  std::string full = MidiRefs::shared().portName(endpoint);
  std::shared_lock lock(impl_->jcMu);
  if (full.empty() || impl_->dead.load()) return {};
  auto ep = impl_->describe(full);
  return ep ? ep->name : std::string();
}

size_t MidiClient::queued(MidiRef outputPort, MidiRef destination) {
  std::lock_guard lock(impl_->mu);
  Impl& im = *impl_;
  const std::string dest = MidiRefs::shared().portName(destination);
  if (dest.empty() || im.dead.load()) return 0;
  for (size_t i = 0; i < im.slotCount.load(); ++i) {
    const Slot& s = im.slots[i];
    if (s.used && s.role == Role::Conn && s.owner == outputPort && s.target == dest)
      return jack_ringbuffer_read_space(s.ring);
  }
  return 0;
}

uint64_t MidiClient::dropped() const { return impl_->dropped.load(); }

}  // namespace marovek
