/*
 * Carries MIDI 1.0 byte messages over one shared MIDI client: outgoing bytes become a list of UMP
 * packets, incoming packets go through a parser to a handler. Without a client, endpoint calls
 * return 0 or an empty list and the rest do nothing, so callers need no check of their own.
 */
#include "bridge/Midi.h"

#include "shared/UMPParser.h"
#include "shared/Ump.h"

namespace marovek::bridge {

namespace {

// Cuts the converted words into packets by the length each first word gives; min keeps a short
// last packet within the span.
UMPEventList eventList(const Midi::Bytes& bytes) {
  UMPEventList list;
  auto words = ump(bytes);
  std::span<const uint32_t> rest(words);
  while (!rest.empty()) {
    size_t n = std::min(rest.size(), static_cast<size_t>(umpLength(rest[0])));
    list.add(rest.first(n));
    rest = rest.subspan(n);
  }
  return list;
}

// The parser sits behind a shared pointer, so copies of the receiver feed the same one.
MidiClient::Receiver feeder(bool sysex, Midi::Handler on) {
  auto parser = std::make_shared<UMPParser>(sysex, std::move(on));
  return [parser](const UMPEventList& l) { parser->feed(l); };
}

}  // namespace

Midi& Midi::shared() {
  static Midi midi;
  return midi;
}

struct Midi::Watch {
  std::mutex mu;
  std::function<void()> changed;
};

Midi::Midi()
    : watch_(std::make_shared<Watch>()),
      client_(MidiClient::create("MAROVEK Bridge", [watch = watch_] {
        std::function<void()> changed;
        {
          std::lock_guard lock(watch->mu);
          changed = watch->changed;
        }
        // Called outside the lock, so a callback may itself call onChange without a deadlock.
        if (changed) changed();
      })) {
  if (client_) outPort_ = client_->outputPort("MAROVEK Bridge out");
}

void Midi::onChange(std::function<void()> changed) {
  std::lock_guard lock(watch_->mu);
  watch_->changed = std::move(changed);
}

MidiRef Midi::virtualSource(const std::string& name) {
  return client_ ? client_->virtualSource(name) : 0;
}

MidiRef Midi::virtualDestination(const std::string& name, bool sysex, Handler on) {
  return client_ ? client_->virtualDestination(name, feeder(sysex, std::move(on))) : 0;
}

void Midi::received(MidiRef source, const Bytes& bytes) {
  if (!client_ || source == 0) return;
  auto list = eventList(bytes);
  if (!list.empty()) (void)client_->received(source, list);
}

void Midi::send(MidiRef destination, const Bytes& bytes) {
  if (!client_) return;
  auto list = eventList(bytes);
  if (!list.empty()) (void)client_->send(outPort_, destination, list);
}

void Midi::dispose(MidiRef ref) {
  if (client_ && ref) client_->dispose(ref);
}

std::unique_ptr<Midi::Input> Midi::listen(MidiRef source, bool sysex, Handler on) {
  auto in = std::unique_ptr<Input>(new Input);
  // The caller still gets an Input, whose port 0 makes close() do nothing.
  if (!client_) return in;
  in->client_ = client_;
  in->source_ = source;
  in->port_ = client_->inputPort("MAROVEK Bridge in", feeder(sysex, std::move(on)));
  (void)client_->connectSource(in->port_, source);
  return in;
}

void Midi::Input::close() {
  if (!client_ || !port_) return;
  client_->disconnectSource(port_, source_);
  client_->dispose(port_);
  // Zeroed so that the destructor's close() after an explicit one does not dispose the port twice.
  port_ = 0;
}

std::vector<MidiEndpoint> Midi::sources() {
  return client_ ? client_->sources() : std::vector<MidiEndpoint>{};
}
std::vector<MidiEndpoint> Midi::destinations() {
  return client_ ? client_->destinations() : std::vector<MidiEndpoint>{};
}

}  // namespace marovek::bridge
