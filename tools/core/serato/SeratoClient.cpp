/*
 * Turns the events of remote sessions into the core's callbacks and into settled track reports,
 * one slot per deck. start() hooks the server up: admit() decides on each peer and attach() puts
 * handlers on each session. A status message goes through status() and update(), waits out a 50 ms
 * timer, and reaches onDeckChange through report(); an unloaded track takes eject(), which skips
 * the wait. `tracks` holds the latest state and `emitted` the last one reported, so only
 * differences go out. The hooks hold weak pointers, so the object must be owned by a shared_ptr
 * before start().
 */
#include "tools/core/serato/SeratoClient.h"

#include <arpa/inet.h>

#include <chrono>
#include <cmath>
#include <utility>

#include "platform/Queue.h"

namespace marovek {

using namespace std::chrono_literals;

std::optional<int64_t> intArg(const OSCMessage& m, size_t i) {
  if (i >= m.args.size()) return std::nullopt;
  if (auto* v = std::get_if<int32_t>(&m.args[i])) return *v;
  if (auto* f = std::get_if<float>(&m.args[i])) {
    double r = std::round(static_cast<double>(*f));
    // 2^63 itself is out of range; every float below it converts exactly.
    if (!std::isfinite(r) || r < -9223372036854775808.0 || r >= 9223372036854775808.0)
      return std::nullopt;
    return static_cast<int64_t>(r);
  }
  return std::nullopt;
}

std::optional<std::string> strArg(const OSCMessage& m, size_t i) {
  if (i >= m.args.size()) return std::nullopt;
  if (auto* s = std::get_if<std::string>(&m.args[i])) return *s;
  return std::nullopt;
}

std::optional<double> floatArg(const OSCMessage& m, size_t i) {
  if (i >= m.args.size()) return std::nullopt;
  if (auto* v = std::get_if<int32_t>(&m.args[i])) return *v;
  if (auto* f = std::get_if<float>(&m.args[i])) return *f;
  return std::nullopt;
}

// Reads through floatArg, so both number types work: 0.5 gives true, 0.4 false, and NaN false
// because the comparison fails. A text argument gives nothing rather than false.
std::optional<bool> boolArg(const OSCMessage& m, size_t i) {
  auto v = floatArg(m, i);
  if (!v) return std::nullopt;
  return *v >= 0.5;
}

namespace {

void stripMapped(std::string& a) {
  for (size_t at; (at = a.find("::ffff:")) != std::string::npos;) a.erase(at, 7);
}

// Cuts the zone, so "fe80::1%eth0" becomes "fe80::1". Leading percent signs are skipped ("%a%b"
// gives "a"); an empty text or one of percent signs alone comes back unchanged.
std::string stripZone(const std::string& a) {
  size_t from = 0;
  while (from < a.size()) {
    size_t pct = a.find('%', from);
    if (pct != from) return a.substr(from, pct == std::string::npos ? pct : pct - from);
    from = pct + 1;
  }
  return a;
}

// Every address of 127.0.0.0/8 is this machine's loopback on Linux, not only 127.0.0.1.
bool loopback(const std::string& a) {
  if (a == "::1") return true;
  in_addr v4;
  return ::inet_pton(AF_INET, a.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace

bool isLocalAddress(std::string_view address, const InterfaceList& list) {
  std::string a(address);
  stripMapped(a);
  if (loopback(a)) return true;
  a = stripZone(a);
  if (loopback(a)) return true;
  // Asked anew on each call, so a changed interface address is noticed. If the list cannot be had,
  // the peer counts as foreign.
  auto own = list();
  if (!own) return false;
  for (const auto& addr : *own) {
    if (addr.family() != AF_INET && addr.family() != AF_INET6) continue;
    std::string h = addr.host();
    if (h.empty()) continue;
    stripMapped(h);
    // The comparison is textual, so both sides must go through the same stripping.
    if (stripZone(h) == a) return true;
  }
  return false;
}

SeratoClient::SeratoClient(std::string peerName, bool adv)
    : server(std::make_shared<RemoteServer>(std::move(peerName))), advertise(adv) {}

SeratoClient::~SeratoClient() {
  server->accept = nullptr;
  server->onSession = nullptr;
  cancelSettles();
}

bool SeratoClient::admit(const std::string& address) {
  bool ok = isLocalAddress(address, interfaces);
  // insert().second is true only for a new address, so each is logged once. When the set is full,
  // further peers are still refused, but silently.
  if (!ok && foreign.size() < FOREIGN_MAX && foreign.insert(address).second)
    log("чужой Serato (" + address + ") — не принимаю, работаю только с этим Mac");
  return ok;
}

void SeratoClient::start() {
  if (!wired) {
    wired = true;
    // Wiring happens here and not in the constructor, where weak_from_this() would still be empty.
    // The hooks survive stop(), so a second start() reuses them.
    std::weak_ptr<SeratoClient> weak = weak_from_this();
    server->accept = [weak](const std::string& address) {
      auto self = weak.lock();
      return self && self->admit(address);
    };
    server->onSession = [weak](const std::shared_ptr<RemoteSession>& s) {
      if (auto self = weak.lock()) self->attach(s);
    };
    server->log = [weak](std::string_view text) {
      if (auto self = weak.lock()) self->log(text);
    };
  }
  server->start(advertise);
}

void SeratoClient::stop() {
  server->stop();
  paired = false;
  pairedBy = nullptr;
  cancelSettles();
  // Cleared without calling onDeckChange. With `emitted` empty too, the same track is reported
  // again after a restart.
  tracks = {};
  emitted = {};
}

void SeratoClient::attach(const std::shared_ptr<RemoteSession>& s) {
  std::weak_ptr<SeratoClient> weak = weak_from_this();
  // The session stores this handler itself; a strong pointer in it would be a cycle that keeps the
  // session alive for good.
  std::weak_ptr<RemoteSession> ws = s;
  s->onSubscribed = [weak, ws](RemoteSession&) {
    auto self = weak.lock();
    auto sess = ws.lock();
    if (!self || !sess) return;
    self->session = sess;
    if (self->onSubscribe) self->onSubscribe(*sess);
  };
  s->onPaired = [weak](RemoteSession& sess) {
    auto self = weak.lock();
    if (!self) return;
    self->paired = true;
    // Kept for its identity only: it is compared with a closing session, not dereferenced.
    self->pairedBy = &sess;
    if (self->onPaired) self->onPaired();
  };
  s->onClosed = [weak](RemoteSession& sess) {
    auto self = weak.lock();
    if (!self) return;
    // An older session closing must not unpair the one that paired after it.
    if (self->pairedBy == &sess) {
      self->paired = false;
      self->pairedBy = nullptr;
    }
    // Runs for every attached session that closes, so `paired` can still be true here when a newer
    // session holds the pairing.
    if (self->onDisconnected) self->onDisconnected();
  };
  s->onStatus = [weak](const OSCMessage& m) {
    if (auto self = weak.lock()) self->status(m);
  };
  s->onError = [weak](const std::string& why) {
    if (auto self = weak.lock()) self->log("ошибка: " + why);
  };
}

void SeratoClient::status(const OSCMessage& m) {
  if (onStatus) onStatus(m);
  // No branch below matches this address; leaving here spares reading its argument as a deck
  // number.
  if (m.address == "/Status/Video/Mixer/Crossfader") return;
  auto d = intArg(m, 0);
  if (!d) return;
  int slot;
  // Decks 0 to DECKS - 1 go to slots 1 to DECKS; the number DECKS itself shares the last slot.
  // Other numbers end here, after onStatus has seen them.
  if (*d == DECKS) {
    slot = DECKS;
  } else if (*d >= 0 && *d < DECKS) {
    slot = static_cast<int>(*d) + 1;
  } else {
    return;
  }
  // A missing text is stored as "", which differs from a field never reported.
  auto text = [&] { return strArg(m, 1).value_or(""); };
  if (m.address == "/Status/Deck/Song/Title") {
    update(slot, [&](Track& t) { t.title = text(); });
  } else if (m.address == "/Status/Deck/Song/Artist") {
    update(slot, [&](Track& t) { t.artist = text(); });
  } else if (m.address == "/Status/Deck/Song/Filepath") {
    update(slot, [&](Track& t) { t.filePath = text(); });
  } else if (m.address == "/Status/Deck/Song/Valid") {
    auto v = boolArg(m, 1);
    update(slot, [&](Track& t) { t.valid = v; });
    // update() has just started the settle timer; eject() cancels it, so one empty report goes out
    // instead of a track marked invalid.
    if (v && !*v) eject(slot);
  }
}

// Each real change restarts the 50 ms wait, so a title at 0 ms and an artist at 20 ms give one
// report at about 70 ms. A repeated value returns early and does not prolong the wait.
void SeratoClient::update(int slot, const std::function<void(Track&)>& change) {
  Track next = tracks[slot].value_or(Track{});
  change(next);
  if (tracks[slot] && *tracks[slot] == next) return;
  tracks[slot] = std::move(next);
  if (settle[slot]) settle[slot]->cancel();
  std::weak_ptr<SeratoClient> weak = weak_from_this();
  settle[slot] = WorkItem::make([weak, slot] {
    auto self = weak.lock();
    if (!self) return;
    // Released before reporting: if the callback leads to another update, the new timer stored
    // here must not be wiped afterwards.
    self->settle[slot].reset();
    self->report(slot);
  });
  Queue::main().asyncAfter(50ms, settle[slot]);
}

// Compares with the last report, not the last change: a slot that goes from A to B and back to A
// within the wait reports nothing.
void SeratoClient::report(int slot) {
  const auto& t = tracks[slot];
  const auto& e = emitted[slot];
  if ((!t && !e) || (t && e && *t == *e)) return;
  emitted[slot] = t;
  if (onDeckChange) onDeckChange(slot, t);
}

void SeratoClient::eject(int slot) {
  if (settle[slot]) settle[slot]->cancel();
  settle[slot].reset();
  if (!tracks[slot] && !emitted[slot]) return;
  tracks[slot].reset();
  // If the track was never reported, both sides are now empty and the listener hears nothing of
  // it.
  report(slot);
}

void SeratoClient::cancelSettles() {
  for (auto& s : settle) {
    if (s) s->cancel();
    s.reset();
  }
}

}  // namespace marovek
