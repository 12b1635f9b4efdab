/*
 * Builds the list of functions a controller binding can name, and supplies the helpers that take
 * an id apart. Ids read verb:first:second with numbers from zero while labels count from one, so
 * "hotcue:1:3" is hot cue 4 of DECK 2. The list is made on first use and the id-to-kind map is
 * derived from it. The MIDI resolver looks an id up in that map, splits it with parts and reads
 * its numbers with jsInt, so a tap, hold or knob verb spelled here must match one the resolver
 * tests for.
 */
#include "tools/core/phone/Functions.h"

#include <charconv>
#include <cmath>

namespace marovek::Functions {

namespace {

std::string num(int n) { return std::to_string(n); }

void add(std::vector<Fn>& all, std::string id, std::string group, std::string label,
         const char* kind) {
  all.push_back(Fn{std::move(id), std::move(group), std::move(label), kind});
}

// The kind picks the resolver's path: "knob" ids go to knobMidi, "tap" and "hold" ids to noteOf,
// whose own hold flag has to agree with the kind given here.
void deckBlock(std::vector<Fn>& all, int d) {
  const std::string deck = "DECK " + num(d + 1);
  const std::string D = std::string(":").append(num(d));
  const std::string cues = deck + " — hot cues", tr = deck + " — transport",
                    lj = deck + " — loops & jumps", st = deck + " — stems", kn = deck + " — knobs";
  for (int i = 0; i < 8; ++i)
    add(all, "hotcue" + D + ":" + num(i), cues, "Hot cue " + num(i + 1) + " (SHIFT — delete)",
        "hold");
  add(all, "play" + D, tr, "PLAY / PAUSE", "tap");
  add(all, "cue" + D, tr, "CUE", "hold");
  add(all, "sync" + D, tr, "SYNC (SHIFT — off)", "tap");
  add(all, "keylock" + D, tr, "KEYLOCK", "tap");
  add(all, "slip" + D, tr, "SLIP", "tap");
  add(all, "nudgeDown" + D, tr, "NUDGE −", "hold");
  add(all, "nudgeUp" + D, tr, "NUDGE +", "hold");
  add(all, "load" + D, tr, "LOAD", "tap");
  add(all, "silentCue" + D, tr, "SILENT CUE", "tap");
  add(all, "jumpBack" + D, lj, "BEAT JUMP ◀ (SHIFT — size −)", "tap");
  add(all, "jumpFwd" + D, lj, "BEAT JUMP ▶ (SHIFT — size +)", "tap");
  add(all, "loop" + D, lj, "AUTO LOOP", "tap");
  add(all, "loopHalf" + D, lj, "LOOP ÷2", "tap");
  add(all, "loopDouble" + D, lj, "LOOP ×2", "tap");
  add(all, "reloop" + D, lj, "RELOOP / EXIT", "tap");
  // The index in the id selects from ROLLS when resolved, so ROLL_NAMES and ROLLS must keep the
  // same order.
  for (int r = 0; r < 4; ++r)
    add(all, "roll" + D + ":" + num(r), lj, "ROLL " + std::string(ROLL_NAMES[r]), "hold");
  for (int s = 0; s < 4; ++s) add(all, "stem" + D + ":" + num(s), st, std::string(STEMS[s]), "tap");
  for (int f = 0; f < 4; ++f)
    add(all, "stemFx" + D + ":" + num(f), st, std::string(STEM_FX[f]), "tap");
  for (int s = 0; s < 4; ++s)
    add(all, "stemGain" + D + ":" + num(s), kn, std::string(STEMS[s]) + " volume (STEM EQ)",
        "knob");
  add(all, "filter" + D, kn, "FILTER", "knob");
  add(all, "volume" + D, kn, "CHANNEL VOLUME", "knob");
}

// The number after the verb is the effect unit here, not a deck: "fxOn:1:2" is the third effect of
// FX2.
void unitBlock(std::vector<Fn>& all, int u) {
  const std::string fx = "FX" + num(u + 1);
  const std::string U = std::string(":").append(num(u));
  for (int e = 0; e < 3; ++e)
    add(all, "fxOn" + U + ":" + num(e), fx, "Effect " + num(e + 1) + " on/off", "tap");
  for (int e = 0; e < 3; ++e)
    add(all, "fxDepth" + U + ":" + num(e), fx, "Effect " + num(e + 1) + " depth", "knob");
  add(all, "fxTap" + U, fx, "TAP", "tap");
  add(all, "fxBeatsDown" + U, fx, "BEATS ◀", "tap");
  add(all, "fxBeatsUp" + U, fx, "BEATS ▶", "tap");
}

std::vector<Fn> build() {
  std::vector<Fn> all;
  // Exact size: 3 general, 16 pads, 2 × 41 deck, 13 sampler, 2 × 9 effect and 4 mixer entries make
  // 136. A stale figure costs only a reallocation or spare room.
  all.reserve(136);
  add(all, "shift", "General", "SHIFT (hold)", "shift");
  add(all, "quantize", "General", "Quantize", "tap");
  add(all, "keys", "General", "Keys — Zozuv Ozaz", "keys");
  for (int n = 0; n < 16; ++n)
    add(all, "grid:" + num(n), "Pads like the screen", "Pad " + num(n + 1) + " (1 = bottom left)",
        "grid");
  deckBlock(all, 0);
  deckBlock(all, 1);
  for (int s = 0; s < 8; ++s)
    add(all, "sample:" + num(s), "Sampler", "Sample " + num(s + 1), "hold");
  for (int b = 0; b < 4; ++b)
    add(all, "bank:" + num(b), "Sampler", std::string("Bank ") + static_cast<char>('A' + b), "tap");
  add(all, "samplerVolume", "Sampler", "Sampler volume", "knob");
  unitBlock(all, 0);
  unitBlock(all, 1);
  add(all, "crossfader", "Mixer & library", "Crossfader", "knob");
  add(all, "libUp", "Mixer & library", "Library ▲", "hold");
  add(all, "libDown", "Mixer & library", "Library ▼", "hold");
  add(all, "prepare", "Mixer & library", "Add to PREPARE", "tap");
  return all;
}

// Spelled out so that the answer does not depend on the locale and a negative char needs no cast,
// as it would with std::isspace.
bool space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

const std::vector<Fn>& ALL() {
  static const std::vector<Fn> all = build();
  return all;
}

// The first call also builds the catalogue through ALL(), so neither depends on the order in which
// static objects are initialised.
const std::unordered_map<std::string, std::string>& KIND() {
  static const auto kind = [] {
    std::unordered_map<std::string, std::string> m;
    for (const auto& f : ALL()) m.emplace(f.id, f.kind);  // emplace keeps the first
    return m;
  }();
  return kind;
}

int64_t jsInt(std::string_view t) {
  while (!t.empty() && space(t.front())) t.remove_prefix(1);
  while (!t.empty() && space(t.back())) t.remove_suffix(1);
  // from_chars rejects a leading plus, so one is dropped. "+5" gives 5, while "+-5" keeps its plus
  // and fails to 0.
  if (t.size() > 1 && t[0] == '+' && t[1] != '-') t.remove_prefix(1);
  double d = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  // The whole text must be consumed, so "5x" gives 0 and not 5. from_chars accepts "inf" and
  // "nan", hence the finite test.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || !std::isfinite(d)) return 0;
  d = std::trunc(d);
  // 2^63 itself is out of range; every double below it converts exactly.
  if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) return 0;
  return static_cast<int64_t>(d);
}

// Even an empty id yields one piece, so p[0] exists. Pieces past the third are ignored, and an
// empty piece stays empty, which jsInt reads as 0.
Parts parts(std::string_view id) {
  std::vector<std::string> p;
  size_t start = 0;
  while (true) {
    size_t colon = id.find(':', start);
    p.emplace_back(id.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return {p[0], p.size() > 1 ? p[1] : "0", p.size() > 2 ? p[2] : "0"};
}

}  // namespace marovek::Functions
