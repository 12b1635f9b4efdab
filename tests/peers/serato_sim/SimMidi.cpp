// The MIDI side: Serato's JACK client reading the Bridge's source "MAROVEK WiFi" and writing its
// feedback to the Bridge's destination. Off until asked for, so tests without a Bridge never
// touch a JACK server.
//
//   midi                   starts the client "Serato DJ Pro"; it connects to the Bridge's source
//                          as soon as that appears (and again after a Bridge restart);
//                          {"event":"midi","bytes":[…],"at":ms} for every message read (at:
//                          when read, on the monotonic clock), which then acts on the lists
//                          (SimNav.cpp)
//   feedback <hex bytes>   one message to the Bridge's destination, e.g. "feedback B0 10 40"
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Clock.h"
#include "platform/Queue.h"
#include "platform/TimerSource.h"
#include "platform/midi/MidiClient.h"
#include "shared/UMPParser.h"
#include "shared/Ump.h"
#include "tests/SentForm.h"
#include "tests/peers/serato_sim/SimCommands.h"

namespace marovek::sim {

namespace {

const char* const BRIDGE = "MAROVEK WiFi";

struct Midi {
  std::shared_ptr<MidiClient> client;
  MidiRef in = 0, out = 0;
  std::mutex mu;  // the parser runs on the client's receive thread
  UMPParser parser{true, [](std::vector<uint8_t> m) {
                     marovek::test::toSentForm(m);
                     JS::Array bytes;
                     for (uint8_t b : m) bytes.emplace_back(static_cast<int>(b));
                     // Taken when read, so the main queue's delay does not blur the pace.
                     const double at = hrMs();
                     emit("midi", {{"bytes", JS(std::move(bytes))}, {"at", JS(at)}});
                     Queue::main().async([m, at] { midiIn(m, at); });
                   }};
  std::shared_ptr<TimerSource> attach;
};

Midi& midi() {
  static Midi m;
  return m;
}

MidiRef bridgeEndpoint(const std::vector<MidiEndpoint>& eps) {
  for (const auto& e : eps)
    if (e.name.find(BRIDGE) != std::string::npos) return e.ref;
  return 0;
}

Word start("midi", [](std::string_view) {
  auto& m = midi();
  if (m.client) return;
  m.client = MidiClient::create("Serato DJ Pro");
  if (!m.client) return error("midi", "no JACK server");
  m.in = m.client->inputPort("in", [](const UMPEventList& l) {
    std::lock_guard lock(midi().mu);
    midi().parser.feed(l);
  });
  m.out = m.client->outputPort("out");
  m.attach = TimerSource::make(Queue::main(), [] {
    auto& m = midi();
    if (MidiRef src = bridgeEndpoint(m.client->sources());
        src && m.client->connectSource(m.in, src)) {
      m.attach->cancel();
      emit("midiConnected");
    }
  });
  m.attach->schedule(std::chrono::milliseconds(0), std::chrono::milliseconds(100));
  m.attach->resume();
});

Word feedback("feedback", [](std::string_view rest) {
  auto& m = midi();
  if (!m.client) return error("feedback", "midi is off");
  std::vector<uint8_t> bytes;
  for (auto w = word(rest); !w.empty(); w = word(rest)) {
    try {
      size_t used = 0;
      int v = std::stoi(std::string(w), &used, 16);
      if (used != w.size() || v < 0 || v > 255) return error("feedback", "bad byte");
      bytes.push_back(static_cast<uint8_t>(v));
    } catch (...) {
      return error("feedback", "bad byte");
    }
  }
  MidiRef dst = bridgeEndpoint(m.client->destinations());
  UMPEventList l;
  l.add(ump(bytes));
  if (!dst || l.words().empty() || !m.client->send(m.out, dst, l))
    return error("feedback", "not sent");
});

}  // namespace

}  // namespace marovek::sim
