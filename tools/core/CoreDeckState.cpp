// The object of a deck that the phone gets in each deck-state message.
#include <cmath>
#include <utility>

#include "platform/Clock.h"
#include "tools/core/Core.h"
#include "tools/core/sensing/EqWatch.h"

namespace marovek {

namespace {

// Every element goes out as a double whatever its type, so integers, floats and booleans share one
// path.
JS numbers(const auto& list) {
  JS::Array a;
  a.reserve(list.size());
  for (auto v : list) a.emplace_back(static_cast<double>(v));
  return JS(std::move(a));
}

int flag(bool b) { return b ? 1 : 0; }

}  // namespace

// Builds the deck's whole state afresh on each call and changes nothing in the core. Values the
// deck lacks go out as null, -1 or 0 depending on the field, so every key is present each time.
JS Core::deckJSON(int deck) const {
  const Deck& d = *decks[deck];
  // Read once, so that the position's age and the play flag refer to the same moment.
  const double now = nowMs();

  JS::Array colors, cp;
  colors.reserve(8);
  cp.reserve(8);
  // All eight slots are filled, with null for a pad without a colour or cue, so an element's index
  // is its pad's number.
  for (int i = 0; i < 8; ++i) {
    auto c = d.padColor(i);
    colors.push_back(c ? numbers(*c) : JS());
    auto sec = d.set[i] >= 1 ? d.cueSec(i) : std::nullopt;
    // Rounded to the millisecond: 12.34567 becomes 12.346.
    cp.push_back(sec ? JS(std::round(*sec * 1000) / 1000) : JS());
  }

  JS bg, bm;
  // Without a grid, or with one that has no marks, both bg and bm stay null.
  if (d.grid && !d.grid->marks.empty()) {
    const double zero = d.grid->zero();
    bg = JS(JS::Array{JS(zero), JS(d.grid->bpm(zero))});
    // Three numbers for each mark in one flat list, time, beat and tempo; two marks make six
    // numbers.
    JS::Array flat;
    flat.reserve(d.grid->marks.size() * 3);
    for (const auto& m : d.grid->marks) {
      flat.emplace_back(m.t);
      flat.emplace_back(m.beat);
      flat.emplace_back(m.bpm);
    }
    bm = JS(std::move(flat));
  }

  JS dn;
  if (d.detect) {
    // Cue and focus first, then a note and its weight in turn: cue 2, focus 0 and note 9 at 0.8
    // give 2, 0, 9, 0.8. After a failed detection just the first two remain.
    JS::Array a{JS(d.detect->c), JS(d.detect->fi)};
    for (const auto& n : d.detect->top) {
      a.emplace_back(n.note);
      a.emplace_back(n.p);
    }
    dn = JS(std::move(a));
  }

  JS::Array loops;
  loops.reserve(d.loops.size());
  for (const auto& l : d.loops)
    loops.push_back(
        JS(JS::Object{{"i", l.index}, {"n", l.name}, {"s", l.start / 1000}, {"e", l.end / 1000}}));

  double pa = 0;
  // Milliseconds since the position was read, cut at 2000; it stays 0 when no reading time is
  // known.
  if (d.posAt != 0) pa = std::min(std::trunc(now - d.posAt), 2000.0);
  // The crossfader is taken from deck 0 whichever deck is asked for.
  const auto& xf = decks[0]->crossfader;

  // The play flag also holds for 300 ms after the last movement, and four-deck hardware overrides
  // the deck count. The lists built above are moved in here, so they must not be used afterwards.
  return JS(JS::Object{
      {"d", deck},
      {"ok", flag(paired())},
      {"wf", d.wf ? d.wf->id : -1},
      {"ob", d.tagBpm},
      {"key", d.tagKey},
      {"t", d.title},
      {"a", d.artist},
      {"pos", d.pos},
      {"len", d.length},
      {"play", flag(d.play != 0 || now - d.movingAt < 300)},
      {"bpm", d.bpm},
      {"pa", pa},
      {"sp", JS::n(d.speed)},
      {"pitch", d.pitch},
      {"range", d.pitchRange},
      {"kl", d.keylock},
      {"colors", JS(std::move(colors))},
      {"cx", JS::strings(d.text)},
      {"cp", JS(std::move(cp))},
      {"ks", d.keyShift},
      {"bj", d.jumpStep},
      {"al", d.loopLen.value_or(-1)},
      {"st", numbers(d.stems)},
      {"sx", numbers(d.stemFx)},
      {"sg", numbers(d.stemGain)},
      {"sl", d.slip.value_or(0)},
      {"sy", d.sync.value_or(0)},
      {"fb", d.fxBeats.value_or(-1)},
      {"fa", d.fxAssign ? numbers(*d.fxAssign) : JS()},
      {"fn", d.fxNames ? JS::strings(*d.fxNames) : JS()},
      {"nd", fourDeckHw && fourDeckHw() ? 4.0 : numDecks},
      {"fh", flag(fxOnHardware && fxOnHardware())},
      {"hm", flag(hwMixer && hwMixer())},
      {"uf", d.upfader.value_or(-1)},
      {"xf", xf.value_or(-1)},
      {"pp", preset(d.file).value_or(JS())},
      {"bg", std::move(bg)},
      {"bm", std::move(bm)},
      {"xr", otherRemotes.empty() ? JS() : JS::strings(otherRemotes)},
      {"as", flag(audioStuck)},
      {"nc", flag(noController)},
      {"dn", std::move(dn)},
      {"ll", numbers(d.loopLock)},
      {"eq", eqWatch ? eqWatch->row(deck) : JS()},
      {"lp",
       d.loopOn && d.loopRegion ? JS(JS::Array{JS(d.loopRegion->s), JS(d.loopRegion->e)}) : JS()},
      {"wv", WF_VERSION},
      {"loops", JS(std::move(loops))},
  });
}

}  // namespace marovek
