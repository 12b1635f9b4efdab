// The pad runtime in process on a virtual clock, with made-up MIDI ports: what it sends to
// Serato, the core and the controllers' LED ports is recorded; the test plays the controllers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bridge/Pads.h"
#include "platform/Queue.h"
#include "platform/VirtualClock.h"

namespace marovek::bridge::test {

using namespace std::chrono_literals;
using Bytes = Pads::Bytes;

// Stands in for the MIDI system. The lists of ports are plain data that a test edits, sends are
// recorded in order, and play() calls the handlers directly on the caller's stack.
class FakePorts : public Pads::Ports {
 public:
  // The handle returned by listen(). Destroying it ends the listening, and it holds a plain
  // pointer, so it must go before its FakePorts does.
  struct In : Input {
    FakePorts* ports;
    int id;
    ~In() override { ports->listeners.erase(id); }
  };
  struct Listener {
    MidiRef source;
    bool sysex;
    Handler on;
  };

  std::vector<MidiEndpoint> sources() override { return srcs; }
  std::vector<MidiEndpoint> destinations() override { return dsts; }
  std::unique_ptr<Input> listen(MidiRef source, bool sysex, Handler on) override {
    auto in = std::make_unique<In>();
    in->ports = this;
    in->id = ++lastId;
    // Ids only grow, so a handle that is closed late can never erase the entry of a newer one.
    listeners[in->id] = {source, sysex, std::move(on)};
    return in;
  }
  void send(MidiRef destination, const Bytes& m) override {
    sent.emplace_back(destination, m);
    // Runs after the message is recorded, because the callback may answer at once and so cause
    // further sends inside this call. Recording first keeps the list in sending order.
    if (onSend) onSend(destination, m);
  }
  void watch(std::function<void()> on) override { onChange = std::move(on); }
  // Tells the watcher that the ports changed, as the MIDI client does.
  void changed() {
    if (onChange) onChange();
  }

  MidiRef add(std::vector<MidiEndpoint>& list, const std::string& name) {
    MidiEndpoint e;
    // Sources and destinations draw from one counter, so a ref names one port across both lists
    // and remove() can search both. Adding or removing tells nobody: the runtime learns of it at
    // its next scan or through changed().
    e.ref = ++lastRef;
    e.uniqueId = e.ref;
    e.name = name;
    list.push_back(e);
    return e.ref;
  }
  MidiRef source(const std::string& name) { return add(srcs, name); }
  MidiRef destination(const std::string& name) { return add(dsts, name); }
  void remove(MidiRef ref) {
    std::erase_if(srcs, [&](const MidiEndpoint& e) { return e.ref == ref; });
    std::erase_if(dsts, [&](const MidiEndpoint& e) { return e.ref == ref; });
  }
  // Plays a message from a source to everyone listening (SysEx only to those who take it).
  void play(MidiRef source, const Bytes& m) {
    // The handlers are copied out before any is called, since a handler may open or close an input
    // and so change the map being walked.
    std::vector<Handler> to;
    for (auto& [id, l] : listeners)
      if (l.source == source && (l.sysex || m.empty() || m[0] != 0xF0)) to.push_back(l.on);
    for (auto& h : to) h(m);
  }
  size_t listening(MidiRef source) const {
    size_t n = 0;
    for (const auto& [id, l] : listeners) n += l.source == source;
    return n;
  }
  // What went to one destination since the last take.
  std::vector<Bytes> take(MidiRef destination) {
    std::vector<Bytes> out;
    // Messages for other destinations are kept in their order, so a test can take each
    // controller's share in turn.
    std::vector<std::pair<MidiRef, Bytes>> rest;
    for (auto& [d, m] : sent) {
      if (d == destination) out.push_back(m);
      else rest.emplace_back(d, m);
    }
    sent = std::move(rest);
    return out;
  }

  std::vector<MidiEndpoint> srcs, dsts;
  std::map<int, Listener> listeners;
  std::vector<std::pair<MidiRef, Bytes>> sent;
  std::function<void(MidiRef, const Bytes&)> onSend;
  std::function<void()> onChange;
  int lastId = 0;
  MidiRef lastRef = 100;
};

// Owns one Pads and records what its hooks report. A test adds ports, calls start(), then uses
// play() and tick(), which both drain the main queue so that the results can be read right after.
class PadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock.advance(1h);
    Pads::Hooks h;
    h.toSerato = [this](const Bytes& b) { serato.push_back(b); };
    h.onSeqStep = [this](int t, int s) { steps.emplace_back(t, s); };
    h.onEvent = [this](const std::string& e, bool down) {
      events.push_back(e + (down ? " down" : " up"));
    };
    // Stamped with the virtual time, so a test can check when a repeat came and not only how many.
    h.onTempo = [this](int d, double a) { tempos.push_back({d, a, hrMs()}); };
    h.onLearn = [this](const std::string& n, const Bytes& b) { learned.emplace_back(n, b); };
    h.onInputs = [this](const std::vector<std::string>& n) { inputs.push_back(n); };
    h.log = [this](const std::string& l) { logs.push_back(l); };
    pads = std::make_unique<Pads>(h);
    // Channel 13 and note 63 make the quantize message 0x9C, 0x3F.
    pads->consts = JS::Object{{"ch", 13}, {"g", JS::Object{{"quantize", 63}}}};
  }
  void TearDown() override {
    pads.reset();
    // Closing may queue work that calls the hooks, and they write into this object, so it is run
    // while the object still exists.
    drain();
  }

  // Runs what the main queue holds, and what that queues in turn.
  void drain() {
    // Each round queues a marker and runs up to it. Work queued meanwhile lands behind the marker
    // and is reached by the next round, so chains of blocks are followed for up to 100 rounds.
    for (int i = 0; i < 100; ++i) {
      bool done = false;
      Queue::main().async([&] { done = true; });
      Queue::runMainUntil([&] { return done; }, 5s);
    }
  }
  void start() {
    pads->start(ports);
    drain();
  }
  void tick(std::chrono::nanoseconds by) {
    // Timers that fall due within the span still run at their own times: one tick of 1200 ms gives
    // tempo repeats stamped 500 and 900 ms.
    clock.advance(by);
    drain();
  }
  void play(MidiRef src, const Bytes& m) {
    ports->play(src, m);
    drain();
  }
  std::vector<Bytes> takeSerato() {
    auto out = std::move(serato);
    // A moved-from vector has no specified content, so it is emptied explicitly.
    serato.clear();
    return out;
  }

  // The controllers as their ports appear.
  struct Smc {
    MidiRef master, privSrc, privDst;
  };
  Smc addSmc() {
    return {ports->source("SMC-PAD Pocket-Master"), ports->source("SMC-PAD Pocket-Private"),
            ports->destination("SMC-PAD Pocket-Private")};
  }
  std::pair<MidiRef, MidiRef> addJp() {
    MidiRef in = ports->source("JP-Mini Port 1");
    // This source is there as a decoy: pads are played on Port 1, while Port 3 matters as the LED
    // destination.
    ports->source("JP-Mini Port 3");
    return {in, ports->destination("JP-Mini Port 3")};
  }
  MidiRef addMpk() { return ports->source("MPK mini 3 MIDI 1"); }
  std::pair<MidiRef, MidiRef> addLaunchpad() {
    return {ports->source("Launchpad Mini MK3 LPMiniMK3 MIDI Out"),
            ports->destination("Launchpad Mini MK3 LPMiniMK3 MIDI In")};
  }
  std::pair<MidiRef, MidiRef> addApc() {
    return {ports->source("APC mini mk2 Control"), ports->destination("APC mini mk2 Control")};
  }
  // Answers every LED message of the SMC-PAD at once.
  void ackSmc(const Smc& s) {
    // The answer arrives inside send(), before the runtime has returned from it, so a whole
    // repaint can run without the clock moving. It takes the single onSend slot and replaces what
    // was there.
    ports->onSend = [this, s](MidiRef d, const Bytes&) {
      if (d == s.privDst) ports->play(s.privSrc, {0xF0, 0x00, 0x32, 0x01, 0x08, 0xF7});
    };
  }

  VirtualClock clock;
  std::shared_ptr<FakePorts> ports = std::make_shared<FakePorts>();
  // Reset in TearDown, because the recorders declared after it would otherwise be destroyed before
  // it.
  std::unique_ptr<Pads> pads;
  std::vector<Bytes> serato;
  std::vector<std::pair<int, int>> steps;
  std::vector<std::string> events, logs;
  struct Tempo {
    int deck;
    double amount, at;
  };
  std::vector<Tempo> tempos;
  std::vector<std::pair<std::string, Bytes>> learned;
  std::vector<std::vector<std::string>> inputs;
};

}  // namespace marovek::bridge::test
