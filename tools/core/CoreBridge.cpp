// What the Bridge reports, controller learning and the USB device poll.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/Clock.h"
#include "platform/Queue.h"
#include "platform/TimerSource.h"
#include "tools/core/Core.h"
#include "tools/core/host/SeratoHost.h"
#include "tools/core/Wifi.h"

namespace marovek {

namespace {

// At most this many learned events are kept; the oldest go first.
constexpr size_t MAX_LEARNED = 200;

// Returns the array under key, or null when the key is absent, the value is not an array or it has
// fewer than atLeast elements, so a caller may index up to atLeast - 1 unchecked. With atLeast 0
// an empty array passes, which is how pads and inputs can be emptied.
const JS::Array* listOf(const JS& msg, const char* key, size_t atLeast) {
  const JS* v = msg[key];
  const JS::Array* a = v ? v->array() : nullptr;
  return a && a->size() >= atLeast ? a : nullptr;
}

// Taken before and after a change of controller names, so that decks are marked dirty only when
// one of the three answers flips.
struct Flags {
  bool four, fx, mixer;
  bool operator==(const Flags&) const = default;
};

Flags flags(const Core& core) { return {core.fourDeckHw(), core.fxOnHardware(), core.hwMixer()}; }

}  // namespace

void Core::bridgeMessage(const JS& msg) {
  if (const JS* v = msg["step"]; v && v->number()) {
    // A data byte: 0xF7 and above would end or break the SysEx on the cable.
    double step = std::clamp(std::trunc(*v->number()) + 1, 0.0, 127.0);
    auto bytes = PhoneMessage::head(PhoneMessage::seqPlayhead);
    // One more than the step reported: -1 goes out as 0, 0 as 1, and 126 or more as 127.
    bytes.push_back(static_cast<uint8_t>(step));
    bytes.push_back(static_cast<uint8_t>(std::clamp(seq->master, 0, DECKS - 1)));
    phone->sysex(bytes);
  }
  if (const auto* a = listOf(msg, "smcStep", 2)) {
    auto track = (*a)[0].number();
    auto step = (*a)[1].number();
    // Toggles outside the grid, fractions and non-numbers are dropped by the range test.
    if (track && step && std::trunc(*track) == *track && std::trunc(*step) == *step &&
        std::abs(*track) < 1e6 && std::abs(*step) < 1e6)
      seq->seqToggle(static_cast<int64_t>(*track), static_cast<int64_t>(*step));
  }
  if (const auto* a = listOf(msg, "padEvent", 2)) {
    const JS& first = (*a)[0];
    const JS& second = (*a)[1];
    std::string name = first.string() ? *first.string() : first.text();
    // A number is a press when non-zero, otherwise a boolean decides; anything else counts as a
    // release.
    bool down = second.number() ? *second.number() != 0 : second.boolean().value_or(false);
    padEvent(name, down);
  }
  if (const auto* a = listOf(msg, "tempo", 2)) {
    auto deck = (*a)[0].number();
    auto amount = (*a)[1].number();
    // NaN would pass through the clamp, so it becomes 0, which tempoStep ignores; infinity ends as
    // 1 or -1.
    double by = amount && !std::isnan(*amount) ? std::clamp(*amount, -1.0, 1.0) : 0.0;
    // Any non-zero deck number means deck 1; zero or a non-number means deck 0.
    tempoStep(deck && *deck != 0 ? 1 : 0, by);
  }
  if (const auto* a = listOf(msg, "pads", 0)) ctl->pads = *a;
  if (const auto* a = listOf(msg, "inputs", 0)) {
    // One element that is not a string rejects the whole list and keeps the old inputs; an empty
    // list passes and clears them.
    if (std::all_of(a->begin(), a->end(), [](const JS& n) { return n.string() != nullptr; })) {
      Flags before = flags(*this);
      ctl->inputs.clear();
      for (const auto& n : *a) ctl->inputs.push_back(*n.string());
      if (!(flags(*this) == before))
        for (int d = 0; d < DECKS; ++d) phone->dirty(d);
    }
  }
  if (const auto* a = listOf(msg, "learn", 2)) {
    const JS& first = (*a)[0];
    std::optional<std::string> name;
    if (first.string()) name = *first.string();
    auto& learn = ctl->learn;
    // Events for another name are dropped. A first element that is not a string gives an empty
    // name, which matches only while no name is being learned.
    if (name == learn.name) {
      // The count keeps growing when old events are trimmed, so an event's number stays its own
      // until setLearn starts afresh.
      learn.seq += 1;
      learn.events.push_back({learn.seq, (*a)[1]});
      if (learn.events.size() > MAX_LEARNED)
        learn.events.erase(learn.events.begin(),
                           learn.events.begin() + (learn.events.size() - MAX_LEARNED));
    }
  }
}

void Core::setLearn(const std::optional<std::string>& name) {
  auto& learn = ctl->learn;
  // Asking again for the same name only renews the time; the events gathered so far stay.
  if (name == learn.name) {
    learn.at = nowMs();
    return;
  }
  learn = Controllers::Learn{};
  learn.name = name;
  learn.at = nowMs();
  if (wifi) wifi->toBridge({{"learn", name ? JS(*name) : JS()}});
  if (name) log("Learn: слушаю «" + *name + "»");
}

void Core::startHwPoll(const std::string& root) {
  std::weak_ptr<Core> weak = weak_from_this();
  // Devices are listed on the global queue, and the core is touched only back on the main queue,
  // where the weak pointer lets it go away between polls.
  hwTimer = TimerSource::make(Queue::global(), [weak, root] {
    std::vector<std::string> names;
    for (auto& d : SeratoHost::usbDevices(root)) names.push_back(std::move(d.name));
    Queue::main().async([weak, names = std::move(names)] {
      if (auto self = weak.lock()) self->usbNames(names);
    });
  });
  // Fires at once, then every three seconds.
  hwTimer->schedule(std::chrono::nanoseconds::zero(), std::chrono::seconds(3));
  hwTimer->resume();
}

void Core::usbNames(const std::vector<std::string>& names) {
  // The comparison includes order; an unchanged list ends the poll here.
  if (names == ctl->usb) return;
  Flags before = flags(*this);
  ctl->usb = names;
  // Must follow the assignment to usb. New names that flip no flag are stored without a log line
  // or a resend.
  Flags after = flags(*this);
  if (after == before) return;
  std::string line = "USB: ";
  for (size_t i = 0; i < names.size(); ++i) line += (i ? ", " : "") + names[i];
  line += std::string(" — 4 деки: ") + (after.four ? "true" : "false") +
          ", микшер на железе: " + (after.mixer ? "true" : "false");
  log(line);
  for (int d = 0; d < DECKS; ++d) phone->dirty(d);
}

}  // namespace marovek
