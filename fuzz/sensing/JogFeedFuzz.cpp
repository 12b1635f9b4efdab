// Arbitrary MIDI bytes into a passive jog follower with a map, Serato reports and estimator
// ticks in between: every byte chooses what happens next.
#include <cstdint>
#include <vector>

#include "tools/core/sensing/JogWatch.h"

using namespace marovek;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  JogWatch w;
  double t = 1.7e12;
  w.clock = [&] { return t; };
  w.posNowOf = [](int d) -> std::optional<double> { return d * 10.0; };
  w.playOf = [](int d) { return d % 2 == 1; };
  w.setMap(0, {"J", 0, 16, false, 0.003, 54});
  w.setMap(1, {"J", 1, 17, true, 0.01, std::nullopt});
  size_t i = 0;
  while (i < size) {
    const uint8_t op = data[i++];
    if (op < 0x80) {  // time passes, sometimes with a report or a tick
      t += op % 40;
      if (op & 0x40)
        w.report(op % 4, (op % 7) * 0.5, t, op & 0x20 ? std::optional(1.5) : std::nullopt);
      else
        w.step(t);
      continue;
    }
    std::vector<uint8_t> msg{op};
    while (msg.size() < 3 && i < size && data[i] < 0x80) msg.push_back(data[i++]);
    w.feed(op & 1 ? "J" : "K", msg, t);
  }
  return 0;
}
