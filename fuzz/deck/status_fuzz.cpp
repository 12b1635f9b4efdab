// Serato's status stream on arbitrary packets: the core's handling must never crash, and no
// deck value the phone or the status reply reads may become NaN or infinite.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/VirtualClock.h"
#include "tools/core/Core.h"
#include "tools/core/serato/OSC.h"

using namespace marovek;

static void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "deck status fuzz: %s\n", what);
    std::abort();
  }
}

static void finite(double v, const char* what) { check(std::isfinite(v), what); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Both live to the end of the process: the core's queue threads may read the clock while
  // the process exits.
  static VirtualClock& clock = *new VirtualClock(1'700'000'000'000.0);
  static std::shared_ptr<Core>& core = *new std::shared_ptr<Core>([] {
    auto c = Core::create("fuzz", false, false);
    c->log = [](std::string_view) {};
    return c;
  }());
  std::vector<OSCMessage> messages;
  try {
    OSC::decodePacketTo(std::string_view(reinterpret_cast<const char*>(data), size), messages);
  } catch (const OSC::Malformed&) {
    return 0;
  }
  for (const auto& m : messages) {
    // The ACI handlers read decks and slots from the first arguments; give the usual forms a
    // chance whatever the fuzzer chose as address.
    core->status(m);
    core->status(OSCMessage("/Status/Deck/Playhead", m.args));
  }
  clock.advance(std::chrono::milliseconds(size % 700));
  for (const auto& d : core->decks) {
    for (double v : {d->pos, d->posAt, d->bpm, d->pitch, d->pitchRange, d->length, d->keylock,
                     d->play, d->quantize, d->keyShift, d->jumpStep, d->movingAt})
      finite(v, "deck value");
    for (auto* o : {&d->speed, &d->loopLenIdx, &d->loopLen, &d->slip, &d->sync, &d->upfader,
                    &d->crossfader, &d->fxBeats})
      if (*o) finite(**o, "optional deck value");
    if (d->loopRegion) {
      finite(d->loopRegion->s, "loop start");
      finite(d->loopRegion->e, "loop end");
    }
    for (const auto& [slot, t] : d->trigSec) finite(t, "learned cue");
    for (const auto& l : d->loops) finite(l.start + l.end, "saved loop");
    for (double g : d->stemGain) finite(g, "stem gain");
  }
  finite(core->numDecks, "numDecks");
  return 0;
}
