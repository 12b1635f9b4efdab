// Plays Bridge objects into a SeratoModel in process, as the Bridge and Serato's MIDI input
// would: message i of {"midi":[…],"gap":g} reaches the model i × g ms after the object
// arrived (g absent or 0: 15; below 6: 5), timed by the Clock in force on the main queue.
//
//   SeratoModel m = SeratoModel::defaults();
//   lib->toBridge = [&](const JS& batch) { play(m, batch); };
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "platform/Clock.h"
#include "platform/Queue.h"
#include "shared/JS.h"
#include "tests/peers/serato_sim/SeratoModel.h"

namespace marovek::sim {

inline double monoNow() { return static_cast<double>(Clock::current().timerNs()) / 1e6; }

// The model must outlive the queued messages.
inline void play(SeratoModel& m, const JS& batch) {
  const JS* list = batch["midi"];
  if (!list || !list->array()) return;
  const auto g = jsNumOpt(batch["gap"]);
  long gap = g && std::isfinite(*g) ? static_cast<long>(*g) : 0;
  gap = gap == 0 ? 15 : gap < 6 ? 5 : gap;
  long i = 0;
  for (const JS& e : *list->array()) {
    if (!e.array()) continue;
    std::vector<int> bytes;
    for (const JS& b : *e.array())
      if (auto d = b.number()) bytes.push_back(static_cast<int>(std::clamp(*d, 0.0, 255.0)));
    if (bytes.empty()) continue;
    Queue::main().asyncAfter(std::chrono::milliseconds(i * gap),
                             [&m, bytes] { m.midi(bytes, monoNow()); });
    ++i;
  }
}

}  // namespace marovek::sim
