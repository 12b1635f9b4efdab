// Pad input: decoding a device's messages into presses, releases, knobs and control states,
// playing the pad table's actions, and the bindings of learned controllers.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "bridge/Pads.h"
#include "platform/Clock.h"
#include "platform/Queue.h"
#include "shared/JSRead.h"

namespace marovek::bridge {

namespace {

// A held repeating pad fires at once, again after 0.5 s, then after 0.4, 0.32, 0.256 s and so on,
// down to one every 0.04 s.
constexpr double REPEAT_FIRST_S = 0.5;
constexpr double REPEAT_FACTOR = 0.8;
constexpr double REPEAT_MIN_S = 0.04;
// How long after its last sent value a control still counts on from it; later a press begins at
// the action's own start value.
constexpr double RELATIVE_WINDOW_MS = 3000;

// Null when the list is no array or i lies outside it, so indexes taken from messages can be
// passed unchecked.
const JS* entry(const JS* list, int64_t i) {
  const auto* a = jarr(list);
  if (!a || i < 0 || static_cast<uint64_t>(i) >= a->size()) return nullptr;
  return &(*a)[static_cast<size_t>(i)];
}

int64_t intOr0(const JS* v) { return jint(v).value_or(0); }

// Clamped before the cast, so a huge number from a table cannot wrap into a plausible small one.
int toInt(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// A whole number, as a status or control number must be.
std::optional<int64_t> integral(const JS* v) {
  auto n = jnum(v);
  auto i = jint(v);
  if (!n || !i || static_cast<double>(*i) != *n) return std::nullopt;
  return i;
}

// A sum held to a data byte's range: 120 + 10 gives 127, 3 - 5 gives 0. Overflow needs both terms
// of one sign, so b's sign tells which end was passed.
int64_t addClamped(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) r = b > 0 ? INT64_MAX : INT64_MIN;
  return std::clamp<int64_t>(r, 0, 127);
}

}  // namespace

// The kind letter keeps pad 5 ("p5") and key 5 ("k5") apart in the one held map.
std::string Pads::heldKey(char kind, int n) {
  std::string key(1, kind);
  key += std::to_string(n);
  return key;
}

// Checks the wide values before narrowing them: 0x190 cast first would pass as 0x90. False means
// nothing was sent.
bool Pads::sendBuilt(int64_t status, int64_t d1, int64_t d2) {
  if (status < 0x80 || status > 0xEF || d1 < 0 || d1 > 127 || d2 < 0 || d2 > 127) return false;
  send({static_cast<uint8_t>(status), static_cast<uint8_t>(d1), static_cast<uint8_t>(d2)});
  return true;
}

void Pads::send(const Bytes& m) {
  if (!m.empty() && hooks.toSerato) hooks.toSerato(m);
}

// Picks what a pad does at this moment: from the tables "mk" or "pm" when the profile has its pads
// to itself, otherwise from a view, where cells may redirect the pad to a deck's view and another
// index. An empty JS stands for no action, and press ignores it.
JS Pads::padAction(const Device& d, int p) const {
  const auto& pr = d.pr;
  if (pr.padsOwn) {
    if (d.xHeld) {
      const JS* name = entry(table_["mk"], p);
      return name && name->string() ? JS(JS::Object{{"e", *name}}) : JS();
    }
    const JS* a = entry(table_["pm"], p);
    return a && a->object() ? *a : JS();
  }
  const View* v;
  int i = p;
  if (pr.cells) {
    auto [k, idx] = pr.cells(p);
    i = idx;
    v = deckView(k);
  } else {
    v = &view(d);
  }
  if (!v || i < 0 || static_cast<size_t>(i) >= v->a.size()) return JS();
  return v->a[static_cast<size_t>(i)];
}

// Offers the message to the profile's decoders in a fixed order, and the first that claims it ends
// the search. A decoder the profile lacks is skipped. Presses and releases meet in d->held under
// the same key.
void Pads::route(const std::shared_ptr<Device>& d, const Bytes& msg) {
  if (msg.empty()) return;
  const Profile& pr = d->pr;
  const int kind = msg[0] & 0xF0;
  const int d2 = msg.size() >= 3 ? msg[2] : 0;
  // A note-on with velocity 0 is a release by MIDI convention, so 90 24 00 counts like a note-off.
  const bool isPress = msg.size() >= 3 && kind == 0x90 && d2 != 0;
  const bool isRelease = !isPress && (kind == 0x80 || kind == 0x90);

  if (int p = pr.pad ? pr.pad(msg) : -1; p >= 0 && (isPress || isRelease)) {
    std::string key = heldKey('p', p);
    if (isPress) press(d, key, padAction(*d, p));
    else release(d, key);
    return;
  }
  if (int q = pr.pad2 ? pr.pad2(msg) : -1; q >= 0) {
    std::string key = heldKey('q', q);
    // These pads go by the value alone: 40 then 90 without a 0 between is one press, since the key
    // is already held. The 0 releases it.
    if (d2 != 0 && !d->held.count(key)) press(d, key, tt_[static_cast<size_t>(q % PADS)]);
    else if (d2 == 0) release(d, key);
    return;
  }
  if (auto n = pr.key ? pr.key(msg) : std::nullopt; n && (kind == 0x80 || kind == 0x90)) {
    std::string key = heldKey('k', *n);
    if (isPress) press(d, key, keyAction(*n));
    else release(d, key);
    return;
  }
  if (auto f = pr.knobFn ? pr.knobFn(msg) : std::nullopt) {
    const JS* b = entry(consts["apc"], *f);
    if (b && b->array() && b->array()->size() == 3) knobSend(*b, d2);
    return;
  }
  if (int n = pr.knob ? pr.knob(msg) : -1; n >= 0) {
    const JS* b = entry(table_["kn"], n);
    if (b && b->array() && b->array()->size() == 3) knobSend(*b, d2);
    return;
  }
  if (auto v = pr.shift ? pr.shift(msg) : std::nullopt) {
    // Two thresholds keep a wavering value from toggling: above 63 switches on, 31 or less
    // switches off, and 32 to 63 changes nothing. So 70, 50, 66 reports one event.
    if (d->shift && *v <= 31) {
      d->shift = false;
      if (hooks.onEvent) hooks.onEvent("shift", false);
    } else if (!d->shift && *v > 63) {
      d->shift = true;
      if (hooks.onEvent) hooks.onEvent("shift", true);
    }
    return;
  }
  if (auto v = pr.quantize ? pr.quantize(msg) : std::nullopt) {
    // The same two thresholds as for shift. Note-on and note-off go out together at the press, so
    // the way back only rearms qUp. With channel 13 the status is 0x90 + 13 - 1 = 0x9C.
    if (d->qUp && *v < 32) {
      d->qUp = false;
    } else if (!d->qUp && *v > 63) {
      d->qUp = true;
      // A channel outside 1…16 would change the status byte's kind: the default channel.
      auto ch = jint(consts["ch"]);
      int64_t c = ch && *ch >= 1 && *ch <= 16 ? *ch : 13;
      const JS* g = consts["g"];
      int64_t n = 63;
      if (g && g->object() && (*g)["quantize"]) n = intOr0((*g)["quantize"]);
      sendBuilt(0x90 + c - 1, n, 127);
      sendBuilt(0x90 + c - 1, n, 0);
    }
    return;
  }
  if (auto b = pr.bend ? pr.bend(msg) : std::nullopt) {
    // Only remembered here; padAction reads it at the next press. A pad already down keeps the
    // action it was pressed with.
    d->xHeld = std::abs(*b) > 3000;
    return;
  }
  if (auto b = pr.button ? pr.button(msg) : std::nullopt) {
    std::string key = "b" + b->first;
    if (b->second) {
      const JS* buttons = table_["b"];
      const JS* a = buttons && buttons->object() ? (*buttons)[b->first] : nullptr;
      press(d, key, a && a->object() ? *a : JS());
    } else {
      release(d, key);
    }
  }
}

// Builds a key's action from its distance to the root, at most 12 either way, so 113 + d stays
// within 101 to 125. Three above the root, a press sends note 116 on and off, then holds note c,
// which the release ends. When "on" is a list, distances not in it give no action.
JS Pads::keyAction(int note) const {
  const JS* k = table_["k"];
  if (!k || !k->object()) return JS();
  double root = MPK_CENTER;
  if (auto r = jnum((*k)["r"]); r && std::isfinite(*r) && std::trunc(*r) == *r) root = *r;
  double dd = note - root;
  // Tested as a double before the cast to int, since the table's root may be a number no int can
  // hold.
  if (std::abs(dd) > 12) return JS();
  int d = static_cast<int>(dd);
  auto st = jint((*k)["ch"]);
  if (!st || *st < 0x90 || *st > 0x9F) return JS();
  if (const JS* on = (*k)["on"]; on && on->array()) {
    const auto& list = *on->array();
    if (std::none_of(list.begin(), list.end(), [&](const JS& e) {
          auto n = jnum(&e);
          return n && *n == d;
        }))
      return JS();
  }
  int64_t c = 36;
  // The mask keeps the held note within 36 to 43 whatever the table says.
  if (const JS* cv = (*k)["c"]) c = 36 + (intOr0(cv) & 7);
  int s = static_cast<int>(*st);
  JS::Object a{{"d", JS::Array{JS::Array{s, 113 + d, 127}, JS::Array{s, 113 + d, 0},
                               JS::Array{s, c, 127}}},
               {"u", JS::Array{JS::Array{s, c, 0}}}};
  if (jtruthy((*k)["e"])) a.emplace_back("e", "k:" + std::to_string(d));
  return a;
}

// Stores the action under its key, then plays it by kind: an array "t" is a repeating tempo nudge,
// an array "r" a repeating relative control, and the rest plain messages, a sequencer step and an
// event. The first two return early, so their other fields are not played.
void Pads::press(const std::shared_ptr<Device>& d, const std::string& key, const JS& action) {
  if (!action.object()) return;
  heldSeq_ += 1;
  // A fresh number for each press lets a repeat timer tell this press from an earlier one of the
  // same key.
  const int id = heldSeq_;
  d->held[key] = {id, action};
  if (jtruthy(action["f"])) paintAll();

  if (const auto* t = jarr(action["t"]); t && t->size() >= 2) {
    int deck = toInt(intOr0(&(*t)[0]));
    double amount = jnum(&(*t)[1]).value_or(0);
    auto nudge = [this, deck, amount] {
      if (hooks.onTempo) hooks.onTempo(deck, amount);
    };
    nudge();
    schedule(d, key, id, nudge, REPEAT_FIRST_S);
    return;
  }
  if (const auto* r = jarr(action["r"]); r && r->size() >= 4) {
    int64_t status = intOr0(&(*r)[0]), control = intOr0(&(*r)[1]);
    int64_t start = intOr0(&(*r)[2]), delta = intOr0(&(*r)[3]);
    std::string name = std::to_string(status) + ":" + std::to_string(control);
    double now = hrMs();
    auto last = lastSent_.find(name);
    // With start 64 and delta 2 the first press sends 66 and another within 3 s sends 68; after a
    // longer pause it is 66 again. The record goes by status and control, so an up pad and a down
    // pad move the same value.
    int64_t base = last != lastSent_.end() && now - last->second.t < RELATIVE_WINDOW_MS
                       ? last->second.v
                       : start;
    // Shared by the first step and the repeat closure with its copies, so each repeat adds to the
    // value the one before it left.
    auto v = std::make_shared<int64_t>(addClamped(base, delta));
    // Statuses and numbers come from the phone: a message that does not fit is not sent.
    auto step = [this, name, status, control, v] {
      if (sendBuilt(status, control, *v)) lastSent_[name] = {static_cast<int>(*v), hrMs()};
    };
    step();
    schedule(d, key, id,
             [step, v, delta] {
               *v = addClamped(*v, delta);
               step();
             },
             REPEAT_FIRST_S);
    return;
  }
  for (const auto& m : jmsgs(action["d"])) send(m);
  // Here "t" is a plain number, the first argument of the step hook; an array of two or more was
  // handled above.
  if (auto s = jint(action["s"])) {
    if (hooks.onSeqStep) hooks.onSeqStep(toInt(intOr0(action["t"])), toInt(*s));
  }
  if (const JS* e = action["e"]; e && e->string() && hooks.onEvent) hooks.onEvent(*e->string(), true);
}

// Runs again() after the delay and books the next turn, shorter each time. The chain ends when the
// key is released or pressed anew, when the device or Pads is gone, or when the same device books
// another repeat: of two repeating pads held together, the later one goes on.
void Pads::schedule(const std::shared_ptr<Device>& d, const std::string& key, int id,
                    std::function<void()> again, double delayS) {
  const uint64_t item = ++repeatSeq_;
  d->repeatItem = item;
  std::weak_ptr<Device> wd = d;
  std::weak_ptr<bool> alive = alive_;
  Queue::main().asyncAfter(
      std::chrono::nanoseconds(static_cast<int64_t>(std::llround(delayS * 1e9))),
      [this, wd, alive, key, id, item, again = std::move(again), delayS] {
        auto d = wd.lock();
        // alive is tested before anything touches this, which the queued closure does not keep
        // alive.
        if (!d || alive.expired() || d->repeatItem != item) return;
        auto h = d->held.find(key);
        if (h == d->held.end() || h->second.id != id) return;
        again();
        schedule(d, key, id, again, std::max(delayS * REPEAT_FACTOR, REPEAT_MIN_S));
      });
}

// Plays the "u" messages of the action stored at the press, not of the current table, so a
// note-off matches its note-on even if the table, view or shift changed meanwhile. A key that is
// not held does nothing.
void Pads::release(const std::shared_ptr<Device>& d, const std::string& key) {
  auto h = d->held.find(key);
  if (h == d->held.end()) return;
  // Moved out first, because erase destroys the entry.
  JS action = std::move(h->second.a);
  d->held.erase(h);
  if (jtruthy(action["f"])) paintAll();
  for (const auto& m : jmsgs(action["u"])) send(m);
  if (const JS* e = action["e"]; e && e->string() && hooks.onEvent)
    hooks.onEvent(*e->string(), false);
}

// The binding is [status, control, scale], and callers must have checked that it is an array of
// three. The scale is the value sent at full turn: with 100, a knob at 64 sends round(50.39) = 50.
void Pads::knobSend(const JS& binding, int value) {
  const auto& b = *binding.array();
  auto status = integral(&b[0]), control = integral(&b[1]);
  auto scale = jnum(&b[2]);
  if (!status || !control || !scale) return;
  double v = std::round(value * *scale / 127);
  // clamp would let a NaN through, and casting one to an integer is undefined.
  if (std::isnan(v)) return;
  sendBuilt(*status, *control, static_cast<int64_t>(std::clamp(v, 0.0, 127.0)));
}

// --- learned controllers

void Pads::routeGeneric(const std::shared_ptr<Device>& d, const Bytes& msg) {
  // Shorter messages are dropped, so msg[1] and msg[2] can be read freely below.
  if (msg.size() < 3) return;
  const std::string& name = d->pr.name;
  const int kind = msg[0] & 0xF0;
  // A message reported for learning goes on to the bindings as well, so a control already bound
  // still acts.
  if (learnName_ == name && (kind == 0xB0 || (kind == 0x90 && msg[2] != 0)) && hooks.onLearn)
    hooks.onLearn(name, msg);
  const JS* m = maps_[name];
  if (!m || !m->object()) return;
  const JS* bind = (*m)["bind"];
  if (bind && !bind->object()) bind = nullptr;
  const int ch = (msg[0] & 0x0F) + 1;
  auto bound = [&](const std::string& key) -> const JS* {
    const JS* b = bind ? (*bind)[key] : nullptr;
    return b && b->object() ? b : nullptr;
  };
  if (kind == 0xB0) {
    std::string key = "c:" + std::to_string(ch) + ":" + std::to_string(msg[1]);
    // A control change has no press or release of its own: hit decides from the value.
    if (const JS* b = bound(key)) hit(d, key, *b, std::nullopt, msg[2]);
    return;
  }
  if (kind != 0x90 && kind != 0x80) return;
  const bool down = kind == 0x90 && msg[2] != 0;
  std::string key = "n:" + std::to_string(ch) + ":" + std::to_string(msg[1]);
  // A note's own binding wins over the keyboard range below. Velocity is not passed on: down
  // counts as 127, up as 0.
  if (const JS* b = bound(key)) {
    hit(d, key, *b, down, down ? 127 : 0);
    return;
  }
  const JS* keys = (*m)["keys"];
  // A missing "ch" compares unequal to every channel, so such a keyboard stays silent.
  if (keys && keys->object() && jint((*keys)["ch"]) == ch) {
    std::string k = heldKey('k', msg[1]);
    if (down) press(d, k, keyAction(msg[1]));
    else release(d, k);
  }
}

// Applies a learned binding. A knob takes each value as it comes; the other kinds are reduced to
// on and off, with above 63 as on when the message itself does not say.
void Pads::hit(const std::shared_ptr<Device>& d, const std::string& key, const JS& binding,
               std::optional<bool> down, int value) {
  const JS* k = binding["k"];
  const std::string kind = k && k->string() ? *k->string() : "";
  if (kind == "knob") {
    const auto* m = jarr(binding["m"]);
    if (m && m->size() == 3) knobSend(*binding["m"], value);
    return;
  }
  const bool on = down ? *down : value > 63;
  // A control sweeping through 70, 90, 127 presses once: the later values find the key held.
  if (on && d->held.count(key)) return;
  if (kind == "shift") {
    if (on == d->shift) return;
    d->shift = on;
    if (hooks.onEvent) hooks.onEvent("shift", on);
    if (on) {
      heldSeq_ += 1;
      // An empty action marks the key as held, so further on values stop at the check above.
      d->held[key] = {heldSeq_, JS::Object{}};
    } else {
      d->held.erase(key);
    }
    return;
  }
  if (!on) {
    // Also reached by low values of a control that was never on; release then finds no entry.
    release(d, key);
    return;
  }
  JS action;
  if (kind == "grid") {
    if (auto g = jint(binding["g"])) {
      const View& v = view(*d);
      if (*g >= 0 && static_cast<uint64_t>(*g) < v.a.size()) action = v.a[static_cast<size_t>(*g)];
    }
  } else {
    // Shift on one device also selects the "s" action on the others.
    bool anyShift = std::any_of(devices_.begin(), devices_.end(),
                                [](const auto& e) { return e.second->shift; });
    const JS* a = binding[anyShift ? "s" : "n"];
    if (a && a->object()) action = *a;
  }
  press(d, key, action);
}

}  // namespace marovek::bridge
