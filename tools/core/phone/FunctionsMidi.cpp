// Resolution of function ids into the MIDI messages of the system's Serato mapping.
#include <algorithm>
#include <cmath>

#include "tools/core/host/Mapping.h"
#include "tools/core/phone/Functions.h"

namespace marovek::Functions {

namespace {

namespace N = Mapping::N;
namespace G = Mapping::G;

// Only the first two decks can be bound; any higher index acts on the second.
int deckChannel(int64_t deck) { return Mapping::DECK_CHANNELS[deck <= 0 ? 0 : 1]; }

// What a verb plays, before the channel and velocity are added by pressMidi.
struct Note {
  bool deck;  // deck channel, else the global one
  int64_t note;
  // Played while SHIFT is held; equal to note for a function with no shifted action.
  int64_t shifted;
  // True puts the closing message on release; false sends it straight after the opening one.
  bool hold;
};

// Matches the verb alone and does not consult the catalogue. Masks wrap an index into its block of
// notes, so hot cue 9 becomes 9 & 7 = 1 and does not run into the notes beyond. Verbs of knobs,
// pads, "shift" and "keys" fall through to nothing.
std::optional<Note> noteOf(const std::string& verb, int64_t first, int64_t second) {
  const int64_t unit = first >= 1 ? 1 : 0;
  auto same = [](bool deck, int64_t n, bool hold) { return Note{deck, n, n, hold}; };
  if (verb == "quantize") return same(false, G::quantize, false);
  if (verb == "hotcue") return Note{true, N::cue + (second & 7), N::cueDelete + (second & 7), true};
  if (verb == "play") return same(true, N::play, false);
  if (verb == "cue") return same(true, N::cueButton, true);
  if (verb == "sync") return Note{true, N::sync, N::syncOff, false};
  if (verb == "keylock") return same(true, N::keylock, false);
  if (verb == "slip") return same(true, N::slip, false);
  if (verb == "nudgeDown") return same(true, N::bendDown, true);
  if (verb == "nudgeUp") return same(true, N::bendUp, true);
  if (verb == "load") return same(true, N::loadTrack, false);
  if (verb == "silentCue") return same(true, N::silentCue, false);
  if (verb == "jumpBack") return Note{true, N::jumpBack, N::jumpSizeDown, false};
  if (verb == "jumpFwd") return Note{true, N::jumpFwd, N::jumpSizeUp, false};
  if (verb == "loop") return same(true, N::autoLoop, false);
  if (verb == "loopHalf") return same(true, N::loopHalf, false);
  if (verb == "loopDouble") return same(true, N::loopDouble, false);
  if (verb == "reloop") return same(true, N::reloopExit, false);
  // The mask also keeps the array index within ROLLS, even for a negative number: -1 & 3 is 3.
  // Index 2 plays N::roll + 4.
  if (verb == "roll") return same(true, N::roll + ROLLS[second & 3], true);
  if (verb == "stem") return same(true, N::stem + (second & 3), false);
  if (verb == "stemFx") return same(true, N::stemFx + (second & 3), false);
  if (verb == "sample") return same(false, G::sample + (first & 7), true);
  if (verb == "bank") return same(false, G::bank + (first & 3), false);
  // Three consecutive notes per unit: effect 2 of unit 1 is at offset 3 + 2 = 5. A larger effect
  // number is capped at 2, so it cannot spill into the next unit.
  if (verb == "fxOn")
    return same(false, G::fxEnable + 3 * unit + std::min<int64_t>(second, 2), false);
  if (verb == "fxTap") return same(false, G::fxTap + unit, false);
  // Down and up alternate, giving offsets 0 and 1 for the first unit, 2 and 3 for the second.
  if (verb == "fxBeatsDown") return same(false, G::fxBeats + 2 * unit, false);
  if (verb == "fxBeatsUp") return same(false, G::fxBeats + 2 * unit + 1, false);
  if (verb == "libUp") return same(false, G::libUp, true);
  if (verb == "libDown") return same(false, G::libDown, true);
  if (verb == "prepare") return same(false, G::prepare, false);
  return std::nullopt;
}

// An empty list becomes an empty array, which is what a tap has for its release.
JS triples(const std::vector<Msg>& list) {
  JS::Array out;
  out.reserve(list.size());
  for (const auto& m : list) out.push_back(JS::Array{m[0], m[1], m[2]});
  return JS(std::move(out));
}

JS press(const std::optional<Press>& p) {
  if (!p) return JS();
  return JS::Object{{"d", triples(p->d)}, {"u", triples(p->u)}};
}

JS triple(const std::optional<Msg>& m) {
  return m ? JS(JS::Array{(*m)[0], (*m)[1], (*m)[2]}) : JS();
}

}  // namespace

// Both messages carry the note-on status; velocity 0 is what MIDI treats as note off. A hold
// splits the pair between press and release, whereas a tap plays both at once and leaves the
// release list empty.
std::optional<Press> pressMidi(std::string_view id, bool shift) {
  Parts p = parts(id);
  int64_t first = jsInt(p.first), second = jsInt(p.second);
  auto n = noteOf(p.verb, first, second);
  if (!n) return std::nullopt;
  // The first number is a deck only for deck notes. In "sample:5" it is a slot, so it must not
  // choose the channel.
  int status = noteSt(n->deck ? deckChannel(first) : Mapping::GLOBAL_CHANNEL);
  int note = static_cast<int>(shift ? n->shifted : n->note);
  if (n->hold) return Press{{{status, note, 127}}, {{status, note, 0}}};
  return Press{{{status, note, 127}, {status, note, 0}}, {}};
}

// The first number serves as deck or as effect unit depending on the verb, so both readings are
// prepared and each branch uses the one it needs.
std::optional<Msg> knobMidi(std::string_view id, int64_t value) {
  Parts p = parts(id);
  int64_t first = jsInt(p.first), second = jsInt(p.second);
  int v = static_cast<int>(std::clamp<int64_t>(value, 0, 127));
  int deck = ccSt(deckChannel(first)), global = ccSt(Mapping::GLOBAL_CHANNEL);
  const int64_t unit = first >= 1 ? 1 : 0;
  // Full travel covers 0 to 64 here, not 0 to 127: 127 gives 64, and 64 gives 32.25, rounded to
  // 32.
  if (p.verb == "stemGain")
    return Msg{deck, static_cast<int>(N::stemGainCC + (second & 3)),
               static_cast<int>(std::lround(v * 64.0 / 127.0))};
  if (p.verb == "filter") return Msg{deck, N::filterCC, v};
  if (p.verb == "volume") return Msg{deck, N::volumeCC, v};
  if (p.verb == "fxDepth")
    return Msg{global, static_cast<int>(G::fxDepthCC + 3 * unit + std::min<int64_t>(second, 2)), v};
  if (p.verb == "samplerVolume") return Msg{global, G::samplerVolumeCC, v};
  if (p.verb == "crossfader") return Msg{global, G::crossfaderCC, v};
  return std::nullopt;
}

// The catalogue lookup comes first because the MIDI functions fold odd numbers into range:
// "hotcue:5:9" would play there as cue 1 of the second deck, but is refused here.
std::optional<JS> resolveBinding(std::string_view id) {
  const auto& kinds = KIND();
  auto it = kinds.find(std::string(id));
  if (it == kinds.end()) return std::nullopt;
  const std::string& kind = it->second;
  if (kind == "knob") {
    if (!knobMidi(id, 0)) return std::nullopt;
    // Taken at 127, so the third number is the top of the knob's output: 64 for a stem gain, 127
    // for the others.
    return JS(JS::Object{{"k", "knob"}, {"m", triple(knobMidi(id, 127))}});
  }
  if (kind == "grid") return JS(JS::Object{{"k", "grid"}, {"g", jsInt(parts(id).first)}});
  if (kind == "shift" || kind == "keys") return JS(JS::Object{{"k", kind}});
  // "n" is the plain press and "s" the one with SHIFT; they are equal where noteOf gives no
  // shifted note.
  return JS(JS::Object{
      {"k", kind}, {"n", press(pressMidi(id, false))}, {"s", press(pressMidi(id, true))}});
}

// Anything but an object gives an empty object. Fields other than "bind" are copied unchanged and
// in order.
JS resolveMaps(const JS& maps) {
  JS::Object out;
  const auto* controllers = maps.object();
  if (!controllers) return JS(std::move(out));
  for (const auto& [name, entry] : *controllers) {
    JS::Object bind;
    const JS* given = entry["bind"];
    if (const auto* pairs = given ? given->object() : nullptr) {
      // Values that are not strings are dropped along with ids that do not resolve; the remaining
      // bindings keep their order.
      for (const auto& [key, value] : *pairs)
        if (const auto* id = value.string())
          if (auto b = resolveBinding(*id)) bind.emplace_back(key, std::move(*b));
    }
    JS::Object resolved;
    bool placed = false;
    if (const auto* own = entry.object()) {
      for (const auto& pair : *own) {
        if (pair.first != "bind") {
          resolved.push_back(pair);
        } else if (!placed) {
          // A repeated "bind" reads as its last value (entry["bind"]) in the first one's place.
          resolved.emplace_back("bind", JS(bind));
          placed = true;
        }
      }
    }
    // Reached with nothing placed, so bind can be moved. Every controller in the result thus has a
    // "bind", empty if it had none to resolve.
    if (!placed) resolved.emplace_back("bind", JS(std::move(bind)));
    out.emplace_back(name, JS(std::move(resolved)));
  }
  return JS(std::move(out));
}

JS bridgeInit() {
  JS::Array apc;
  // Only knobs have an "m"; other ids give a default JS. The value is copied out because v points
  // into b, which ends with the call.
  auto m = [](const std::string& id) -> JS {
    auto b = resolveBinding(id);
    const JS* v = b ? (*b)["m"] : nullptr;
    return v ? *v : JS();
  };
  // Entries 0 to 3 are the stems of the first deck and 4 to 7 those of the second, so i = 5 asks
  // for "stemGain:1:1". The crossfader follows as entry 8, and position is all that tells them
  // apart.
  for (int i = 0; i < 8; ++i)
    apc.push_back(m("stemGain:" + std::to_string(i <= 3 ? 0 : 1) + ":" + std::to_string(i & 3)));
  apc.push_back(m("crossfader"));
  // "ch" is the channel counted from 1 and "g" holds bare numbers, while the "apc" triples already
  // have the channel inside their status byte.
  return JS::Object{{"ch", Mapping::GLOBAL_CHANNEL},
                    {"g", JS::Object{{"sample", G::sample},
                                     {"sampleLevelCC", G::sampleLevelCC},
                                     {"libUp", G::libUp},
                                     {"libDown", G::libDown},
                                     {"libJumpCC", G::libJumpCC},
                                     {"quantize", G::quantize}}},
                    {"apc", std::move(apc)}};
}

}  // namespace marovek::Functions
