// The pad runtime: port scans, opening and closing devices, the pad table, and the LED chains.
#include "bridge/Pads.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "bridge/Midi.h"
#include "platform/Clock.h"
#include "platform/Queue.h"
#include "shared/JSRead.h"

namespace marovek::bridge {

namespace {

using namespace std::chrono_literals;

// The repaint limit leaves room for an ordinary full repaint: 16 cells at the default gap of 15 ms
// take about 240 ms.
constexpr auto SCAN_EVERY = 2s;
constexpr auto BLINK_EVERY = 300ms;
constexpr auto ACK_WAIT = 200ms;
constexpr auto ACK_RETRY = 50ms;
constexpr double SLOW_REPAINT_MS = 400;

class MidiPorts : public Pads::Ports {
 public:
  struct In : Input {
    std::unique_ptr<Midi::Input> in;
  };
  std::vector<MidiEndpoint> sources() override { return Midi::shared().sources(); }
  std::vector<MidiEndpoint> destinations() override { return Midi::shared().destinations(); }
  std::unique_ptr<Input> listen(MidiRef source, bool sysex, Handler on) override {
    auto i = std::make_unique<In>();
    i->in = Midi::shared().listen(source, sysex, std::move(on));
    return i;
  }
  void send(MidiRef destination, const Pads::Bytes& m) override {
    Midi::shared().send(destination, m);
  }
  void watch(std::function<void()> changed) override {
    Midi::shared().onChange(std::move(changed));
  }
};

// The 16 entries of a table list; missing entries are null.
std::vector<JS> sixteen(const JS* list) {
  // Starts with 16 null entries, so a short or missing list still gives a full one, and entries
  // past the sixteenth are dropped.
  std::vector<JS> out(Pads::PADS);
  if (const auto* a = jarr(list))
    for (size_t i = 0; i < out.size() && i < a->size(); ++i) out[i] = (*a)[i];
  return out;
}

Pads::View readView(const JS* c, const JS* a, bool deck) {
  Pads::View v;
  v.c = sixteen(c);
  v.a = sixteen(a);
  v.deck = deck;
  return v;
}

// A colour that blinks: a list whose fourth entry is not null, zero or "".
bool blinks(const JS& c) {
  const auto* a = c.array();
  if (!a || a->size() < 4) return false;
  const JS& f = (*a)[3];
  if (f.isNull()) return false;
  if (auto n = f.number()) return *n != 0;
  if (const auto* s = f.string()) return !s->empty();
  return true;
}

int component(const JS& v) {
  auto n = jint(&v);
  if (!n) return 0;
  // The bound keeps the cast to int from overflowing; the narrowing to 0…255 comes later, in
  // paintNext.
  return static_cast<int>(std::clamp<int64_t>(*n, -(int64_t{1} << 30), int64_t{1} << 30));
}

}  // namespace

std::shared_ptr<Pads::Ports> Pads::midiPorts() { return std::make_shared<MidiPorts>(); }

// Until the first table arrives every pad is black and without an action, so painting and lookups
// can rely on full lists.
Pads::Pads(Hooks h) : hooks(std::move(h)) {
  tableView_.c.assign(PADS, JS::Array{0, 0, 0});
  tableView_.a.assign(PADS, JS());
  tt_.assign(PADS, JS());
}

// Blocks already queued hold a raw this; they find alive_ expired and do nothing. That check only
// holds if Pads is destroyed on the main queue, where those blocks run.
Pads::~Pads() {
  for (auto& t : timers_) t->cancel();
}

void Pads::start(std::shared_ptr<Ports> ports) {
  ports_ = std::move(ports);
  std::weak_ptr<bool> alive = alive_;
  auto every = [&](std::chrono::nanoseconds period, void (Pads::*fn)()) {
    auto t = TimerSource::make(Queue::main(), [this, alive, fn] {
      if (!alive.expired()) (this->*fn)();
    });
    t->schedule(period, period);
    t->resume();
    timers_.push_back(t);
  };
  every(SCAN_EVERY, &Pads::scan);
  every(BLINK_EVERY, &Pads::blink);
  // A change of the ports is looked at at once, not at the next scan: a server that went and
  // came back between two scans takes the controllers with it and brings them back, painted
  // anew (what was sent to them meanwhile was lost), as for controllers plugged in again.
  ports_->watch([this, alive] {
    // The ports may report from any thread, while devices_ belongs to the main queue.
    Queue::main().async([this, alive] {
      if (!alive.expired()) scan();
    });
  });
  Queue::main().async([this, alive] {
    if (!alive.expired()) scan();
  });
}

// --- the core's messages

void Pads::setTable(const JS& t) {
  // A table without both lists is ignored whole, and the previous one stays in force.
  if (!jarr(t["c"]) || !jarr(t["a"])) return;
  table_ = t;
  tableView_ = readView(t["c"], t["a"], false);
  for (auto& c : tableView_.c)
    if (!c.array()) c = JS::Array{0, 0, 0};
  tt_ = sixteen(t["t"]);
  // Cleared first, so a table without "D" takes the deck views away instead of keeping old ones.
  tD_.reset();
  if (const auto* d = jarr(t["D"])) {
    tD_.emplace();
    for (size_t k = 0; k < d->size() && k < 2; ++k) {
      const JS& e = (*d)[k];
      // An entry that is no object still takes its place as an empty view, so the second deck
      // stays at index 1.
      tD_->push_back(e.object() ? readView(e["c"], e["a"], true) : readView(nullptr, nullptr, true));
    }
  }
  paintAll();
}

void Pads::setRoles(const JS& value) {
  roles_ = value.object() ? value : JS::Object{};
  paintAll();
}

// Nothing is opened or closed here: the next scan compares the generic devices with the new
// bindings.
void Pads::setMaps(const JS& value) { maps_ = value.object() ? value : JS::Object{}; }

void Pads::setLearn(const JS& value) {
  // An empty string or a value of another type ends learning. The device opened for it stays until
  // the next scan, and longer if it has bindings.
  const auto* s = value.string();
  learnName_ = s && !s->empty() ? std::optional<std::string>(*s) : std::nullopt;
}

void Pads::setStep(int step) {
  // Repeated reports of one step would otherwise start a repaint each time.
  if (step == playStep_) return;
  playStep_ = step;
  paintAll();
}

// Listed in the order of connection; a controller that was plugged in again moves to the end.
std::vector<std::string> Pads::connected() const {
  std::vector<std::string> out;
  for (const auto& n : order_)
    if (devices_.count(n)) out.push_back(n);
  return out;
}

// --- ports

void Pads::scan() {
  if (!ports_) return;
  auto srcs = ports_->sources();
  auto dsts = ports_->destinations();
  auto anyOf = [](const std::vector<MidiEndpoint>& eps, const Profile::Match& m) {
    return std::any_of(eps.begin(), eps.end(), [&](const MidiEndpoint& e) { return m(e.name); });
  };
  for (const auto& pr : PROFILES()) {
    // A controller with LEDs needs both its ports; when either goes, the device is closed and
    // later opened afresh.
    bool present = anyOf(srcs, pr.input) && (!pr.leds || anyOf(dsts, pr.leds));
    auto it = devices_.find(pr.name);
    bool isOpen = it != devices_.end() && !it->second->generic;
    // An open that fails registers nothing, so the next scan tries again.
    if (present && !isOpen) open(pr, srcs, dsts);
    else if (!present && isOpen) close(pr.name);
  }

  std::vector<std::string> list;
  // Names are listed once each, without ports whose name starts with MAROVEK.
  for (const auto& e : srcs)
    if (!e.name.starts_with("MAROVEK") && std::find(list.begin(), list.end(), e.name) == list.end())
      list.push_back(e.name);
  if (list != inputs_) {
    inputs_ = list;
    if (hooks.onInputs) hooks.onInputs(inputs_);
  }

  for (const auto& name : list) {
    bool profiled = std::any_of(PROFILES().begin(), PROFILES().end(), [&](const Profile& pr) {
      return pr.input(name) || (pr.leds && pr.leds(name));
    });
    // A port that a profile claims, be it for input or LEDs, is never opened as a generic one as
    // well.
    if (profiled || devices_.count(name)) continue;
    bool mapped = maps_[name] != nullptr;
    if (!mapped && learnName_ != name) continue;
    openGeneric(name, srcs);
    if (hooks.log)
      hooks.log(name + " подключён (" + (mapped ? "свои привязки" : "Learn") + ")");
  }

  // The names are collected first because close erases from devices_, which must not happen while
  // the loop walks over it.
  std::vector<std::string> gone;
  for (const auto& [name, d] : devices_)
    if (d->generic && (std::find(list.begin(), list.end(), name) == list.end() ||
                       (!maps_[name] && learnName_ != name)))
      gone.push_back(name);
  for (const auto& name : gone) close(name);
}

Pads::Ports::Handler Pads::hop(const std::shared_ptr<Device>& d) {
  // The device owns its input and the input owns this handler, so a strong pointer here would keep
  // the device alive for good.
  std::weak_ptr<Device> wd = d;
  std::weak_ptr<bool> alive = alive_;
  return [this, wd, alive](const Bytes& m) {
    Queue::main().async([this, wd, alive, m] {
      auto d = wd.lock();
      if (d && !alive.expired()) input(d, m);
    });
  };
}

void Pads::input(const std::shared_ptr<Device>& d, const Bytes& msg) {
  auto it = devices_.find(d->pr.name);
  // A message may still be queued when its device is closed, or replaced by a new one of the same
  // name; comparing the pointers drops it.
  if (it == devices_.end() || it->second != d) return;
  if (d->generic) routeGeneric(d, msg);
  else route(d, msg);
}

bool Pads::open(const Profile& pr, const std::vector<MidiEndpoint>& srcs,
                const std::vector<MidiEndpoint>& dsts) {
  // Finds the first endpoint that matches; 0 stands for none. All endpoints are looked up before
  // anything is created, so a failed open leaves no half-open device.
  auto first = [](const std::vector<MidiEndpoint>& eps, const Profile::Match& m) -> MidiRef {
    for (const auto& e : eps)
      if (m(e.name)) return e.ref;
    return 0;
  };
  MidiRef in = first(srcs, pr.input);
  if (!in) return false;
  MidiRef ackSrc = 0, out = 0;
  if (pr.leds) {
    ackSrc = first(srcs, pr.leds);
    out = first(dsts, pr.leds);
    if (!out || (pr.ack && !ackSrc)) return false;
  }
  auto d = std::make_shared<Device>();
  d->pr = pr;
  // An empty entry means the colour on the device is unknown, so the first repaint sends every
  // cell.
  d->shown.assign(static_cast<size_t>(pr.count), std::nullopt);
  d->input = ports_->listen(in, false, hop(d));
  if (pr.leds) {
    d->out = out;
    // The setup messages have to go out before the first colour, which paint sends further down.
    for (const auto& m : pr.initMsgs) ports_->send(out, m);
  }
  if (pr.ack) {
    std::weak_ptr<Device> wd = d;
    std::weak_ptr<bool> alive = alive_;
    d->ackIn = ports_->listen(ackSrc, true, [wd, alive](const Bytes& m) {
      Queue::main().async([wd, alive, m] {
        auto d = wd.lock();
        if (!d || alive.expired() || !d->pr.ack(m) || !d->onAck) return;
        // The callback is taken out before it runs, because it calls paintNext, which may install
        // the next one; clearing onAck afterwards would wipe that. Raising the token makes the
        // timeout of the answered message stale.
        auto run = std::move(d->onAck);
        d->onAck = nullptr;
        d->waitToken += 1;
        run();
      });
    });
  }
  // Must come before paint: paintNext gives up at once on a device it doesn't find in devices_.
  add(d);
  if (hooks.log) hooks.log(pr.name + " подключён");
  paint(d);
  return true;
}

void Pads::openGeneric(const std::string& name, const std::vector<MidiEndpoint>& srcs) {
  MidiRef src = 0;
  for (const auto& e : srcs)
    if (e.name == name) src = e.ref;
  if (!src) return;
  auto d = std::make_shared<Device>();
  d->pr.name = name;
  d->pr.input = [name](const std::string& port) { return port == name; };
  // With no cells and no color function, paint skips this device.
  d->pr.count = 0;
  d->generic = true;
  d->input = ports_->listen(src, false, hop(d));
  add(d);
}

void Pads::add(const std::shared_ptr<Device>& d) {
  devices_[d->pr.name] = d;
  std::erase(order_, d->pr.name);
  order_.push_back(d->pr.name);
}

void Pads::close(const std::string& name) {
  auto it = devices_.find(name);
  if (it == devices_.end()) return;
  auto d = it->second;
  std::vector<std::string> keys;
  // The keys are copied so that release may change held while the loop runs.
  for (const auto& [k, h] : d->held) keys.push_back(k);
  for (const auto& k : keys) release(d, k);
  if (d->shift) {
    d->shift = false;
    if (hooks.onEvent) hooks.onEvent("shift", false);
  }
  d->input.reset();
  d->ackIn.reset();
  d->repeatItem = ++repeatSeq_;
  // Together with the cleared onAck this disarms a timeout still waiting for an answer from this
  // device.
  d->waitToken += 1;
  d->onAck = nullptr;
  devices_.erase(name);
  std::erase(order_, name);
  if (hooks.log) hooks.log(name + " отключён");
}

const Pads::View* Pads::deckView(int k) const {
  if (!tD_ || k < 0 || static_cast<size_t>(k) >= tD_->size()) return nullptr;
  return &(*tD_)[static_cast<size_t>(k)];
}

// A role of "deck1" or "deck2" picks that deck's view. If the table has no such deck, or the role
// is anything else, the device shows the main table.
const Pads::View& Pads::view(const Device& d) const {
  if (const auto* role = roles_[d.pr.name]; role && role->string()) {
    const View* v = *role->string() == "deck1" ? deckView(0)
                    : *role->string() == "deck2" ? deckView(1)
                                                 : nullptr;
    if (v) return *v;
  }
  return tableView_;
}

void Pads::blink() {
  bool any = std::any_of(tableView_.c.begin(), tableView_.c.end(), blinks);
  if (tD_)
    for (const auto& v : *tD_) any = any || std::any_of(v.c.begin(), v.c.end(), blinks);
  if (!any) {
    // With nothing blinking the phase goes back to lit; no repaint is needed, as no colour depends
    // on it then.
    blinkOff_ = false;
    return;
  }
  blinkOff_ = !blinkOff_;
  paintAll();
}

// --- LEDs

void Pads::paintAll() {
  // Painting works on a copy of the list, so the map may change meanwhile without harm.
  std::vector<std::shared_ptr<Device>> all;
  for (const auto& [n, d] : devices_) all.push_back(d);
  for (const auto& d : all) paint(d);
}

void Pads::paint(const std::shared_ptr<Device>& d) {
  // One chain of messages runs per device. A chain under way needs no restart, because paintNext
  // works out the wanted colours anew before each message and so picks up later changes by itself.
  if (d->busy || !d->pr.color) return;
  d->busy = true;
  paintNext(d, hrMs(), 0, 0);
}

// Picks a cell's colour in order of priority: the playhead of the step being played, white for a
// held action with "f", then the table's colour. Deck views skip the playhead, and cells without
// an entry are black.
Pads::Rgb Pads::want(const Device& d, int cell) const {
  static const View empty = [] {
    View v;
    v.c.assign(PADS, JS());
    v.a.assign(PADS, JS());
    v.deck = true;
    return v;
  }();
  const View* v;
  int i = cell;
  if (d.pr.cells) {
    auto [k, idx] = d.pr.cells(cell);
    i = idx;
    v = deckView(k);
    // Grid controllers show both decks side by side; the half of a missing deck is simply black.
    if (!v) v = &empty;
  } else {
    v = &view(d);
  }
  if (i < 0 || static_cast<size_t>(i) >= v->c.size()) return {0, 0, 0};
  const JS& act = v->a[static_cast<size_t>(i)];
  if (act.object()) {
    if (!v->deck && playStep_ >= 0) {
      auto s = jint(act["s"]);
      if (s && *s == playStep_) return PLAYHEAD;
    }
    if (jtruthy(act["f"])) {
      auto h = d.held.find(heldKey('p', cell));
      if (h != d.held.end() && jtruthy(h->second.a["f"])) return PLAYHEAD;
    }
  }
  Rgb out = {0, 0, 0};
  const auto* col = v->c[static_cast<size_t>(i)].array();
  if (!col) return out;
  for (size_t j = 0; j < 3 && j < col->size(); ++j) out[j] = component((*col)[j]);
  // In the off phase a blinking colour drops to an eighth, not to black: 200 becomes 25.
  if (col->size() >= 4 && component((*col)[3]) != 0 && blinkOff_)
    for (auto& x : out) x >>= 3;
  return out;
}

// Sends at most one cell, the lowest whose shown colour is unknown or differs from the wanted one,
// then arranges its own next call. The chain ends when all cells match or the device is gone.
void Pads::paintNext(const std::shared_ptr<Device>& d, double t0, int sent, int lost) {
  auto it = devices_.find(d->pr.name);
  if (it == devices_.end() || it->second != d || !d->pr.color) return finish(*d, t0, sent, lost);
  const size_t n = d->shown.size();
  std::vector<Rgb> w(n);
  for (size_t j = 0; j < n; ++j) {
    w[j] = want(*d, static_cast<int>(j));
    // Clamped before the comparison: shown holds sent values, so a raw 300 would never equal the
    // stored 255 and the chain would not end.
    for (auto& x : w[j]) x = std::clamp(x, 0, 255);
  }
  size_t i = 0;
  while (i < n && d->shown[i] && *d->shown[i] == w[i]) ++i;
  if (i == n) return finish(*d, t0, sent, lost);
  Rgb col = w[i];
  std::vector<Rgb> all(n);
  // The other cells keep what the device already shows, so a message carrying the whole set
  // changes just this cell; those still unknown take their wanted colour.
  for (size_t j = 0; j < n; ++j) all[j] = d->shown[j] ? *d->shown[j] : w[j];
  all[i] = col;
  Bytes msg = d->pr.color(static_cast<int>(i), col, all);

  std::weak_ptr<Device> wd = d;
  std::weak_ptr<bool> alive = alive_;
  if (d->pr.ack) {
    // Each message has its own token. If 5 was sent and answered, the count has moved on, and the
    // timer that remembers 5 does nothing.
    int token = ++d->waitToken;
    d->onAck = [this, wd, i, col, t0, sent, lost] {
      auto d = wd.lock();
      if (!d) return;
      // The colour counts as shown only once the controller has answered. The callback doesn't
      // check alive_ itself, as the ack handler does so before running it.
      d->shown[i] = col;
      paintNext(d, t0, sent + 1, lost);
    };
    ports_->send(d->out, msg);
    Queue::main().asyncAfter(ACK_WAIT, [this, wd, alive, token, t0, sent, lost] {
      auto d = wd.lock();
      if (!d || alive.expired() || d->waitToken != token || !d->onAck) return;
      d->onAck = nullptr;
      d->waitToken += 1;
      // The same cell again: its colour is still unknown.
      Queue::main().asyncAfter(ACK_RETRY, [this, wd, alive, t0, sent, lost] {
        auto d = wd.lock();
        if (d && !alive.expired()) paintNext(d, t0, sent + 1, lost + 1);
      });
    });
    return;
  }
  ports_->send(d->out, msg);
  // Without replies the colour is taken as shown at once, and the gap alone keeps messages from
  // following too closely.
  d->shown[i] = col;
  Queue::main().asyncAfter(
      std::chrono::microseconds(static_cast<int64_t>(d->pr.gapMs * 1000)),
      [this, wd, alive, t0, sent, lost] {
        auto d = wd.lock();
        if (d && !alive.expired()) paintNext(d, t0, sent + 1, lost);
      });
}

void Pads::finish(Device& d, double t0, int sent, int lost) {
  // Cleared on every way out of the chain, or the device could never be painted again. Only slow
  // repaints and those with unanswered messages are logged.
  d.busy = false;
  auto elapsed = static_cast<int64_t>(std::floor(hrMs() - t0));
  if ((lost >= 1 || elapsed > SLOW_REPAINT_MS) && hooks.log)
    hooks.log(d.pr.name + ": перекраска " + std::to_string(sent) + " команд за " +
              std::to_string(elapsed) + " мс, без ответа " + std::to_string(lost));
}

}  // namespace marovek::bridge
