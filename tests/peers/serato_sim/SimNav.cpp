// What the library navigator moves: MIDI from the Bridge acting on the lists (SeratoModel::midi:
// the browse knob with its acceleration, cursor steps, Tab, Prepare), the switches that break
// those paths, and the lists' state.
//
//   ignore knob|tab|midi 0|1   CC 26 ignored (a main controller took the knob), note 48 ignored
//                              (mapping not reloaded), or all MIDI ignored
//   accel A                    rows factor of a CC 26 less than 40 ms after the last (1…8, 4)
//   own-cursors 0|1            each list keeps its own track cursor (SeratoModel::ownCursors;
//                              on from the start, as in Serato; 0 leaves one cursor for all)
//   accel curve MAX            the factor follows the messages' pace instead, from 1 at 40 ms
//                              apart up to MAX (2…8) for the quickest (SeratoModel::knobFactor)
//   step-drop S                a step press closer than S ms to the last taken one is dropped
//   prepare show|hide          shows or hides the Prepare panel (the focus follows)
//   state                      {"event":"state", focus, c, t, p, prepare, prep, knob, steps,
//                              dropped}: p is the Prepare cursor (a place in prep, −1 none)
//   inject B…                  one MIDI message (decimal bytes) taken as if read from the Bridge
//   search [TEXT]              the user types TEXT in the search field ("" clears it)
// Events: moved {focus, c, t, p} after every MIDI message that changed the focus or a cursor;
// prepare {shown} when the panel is shown or hidden.
//
// Choices: the knob with the focus in the search field moves the track list; note 62 with the
// focus on Prepare does nothing; a step press repeats nothing while held (the navigator always
// releases at once).
#include "platform/Clock.h"
#include "tests/peers/serato_sim/SeratoModel.h"
#include "tests/peers/serato_sim/SimCommands.h"

namespace marovek::sim {

namespace {

using L = SeratoModel::List;

JS::Object where() {
  SeratoModel& m = model();
  return {{"focus", JS(m.focus)},
          {"c", JS(m.cursor(L::Crates))},
          {"t", JS(m.cursor(L::Tracks))},
          {"p", JS(m.prepareCursor)}};
}

bool flag(std::string_view text, bool& out) {
  if (text != "0" && text != "1") return false;
  out = text == "1";
  return true;
}

Word ignoreWord("ignore", [](std::string_view rest) {
  SeratoModel& m = model();
  const auto what = word(rest);
  bool* target = what == "knob" ? &m.ignoreKnob : what == "tab" ? &m.ignoreTab : what == "midi" ? &m.ignoreMidi : nullptr;
  if (!target || !flag(rest, *target)) return error(rest, "ignore knob|tab|midi 0|1");
});

Word accelWord("accel", [](std::string_view rest) {
  const std::string_view line = rest;
  long a = 0;
  if (word(rest) == "curve") {
    if (!integer(rest, 2, 8, a)) return error(line, "accel curve 2…8");
    model().accelCurve = true;
    model().accelMax = static_cast<double>(a);
    return;
  }
  if (!integer(line, 1, 8, a)) return error(line, "accel 1…8 | curve 2…8");
  model().accelCurve = false;
  model().accel = static_cast<int>(a);
});

Word ownCursorsWord("own-cursors", [](std::string_view rest) {
  if (!flag(rest, model().ownCursors)) return error(rest, "own-cursors 0|1");
});

Word dropWord("step-drop", [](std::string_view rest) {
  long s = 0;
  if (!integer(rest, 0, 10000, s)) return error(rest, "step-drop 0…10000");
  model().stepDrop = static_cast<int>(s);
});

Word prepareWord("prepare", [](std::string_view rest) {
  if (rest != "show" && rest != "hide") return error(rest, "prepare show|hide");
  model().showPrepare(rest == "show");
  emit("prepare", {{"shown", JS(model().prepareShown)}});
  modelChanged();
});

Word injectWord("inject", [](std::string_view rest) {
  const std::string_view line = rest;
  std::vector<uint8_t> bytes;
  long b = 0;
  for (auto w = word(rest); !w.empty(); w = word(rest)) {
    if (!integer(w, 0, 255, b)) return error(line, "inject B…");
    bytes.push_back(static_cast<uint8_t>(b));
  }
  if (bytes.empty()) return error(line, "inject B…");
  midiIn(bytes, hrMs());
});

Word searchWord("search", [](std::string_view rest) {
  model().setSearch(std::string(rest));
  emit("search", {{"text", JS(model().searchText())}, {"rows", JS(model().size(L::Tracks))}});
  modelChanged();
});

Word stateWord("state", [](std::string_view) {
  SeratoModel& m = model();
  JS::Object o = where();
  JS::Array prep;
  for (int r : m.prepare) prep.emplace_back(r);
  o.emplace_back("prepare", JS(m.prepareShown));
  o.emplace_back("prep", JS(std::move(prep)));
  o.emplace_back("knob", JS(m.knobMessages));
  o.emplace_back("steps", JS(m.stepsTaken));
  o.emplace_back("dropped", JS(m.stepsDropped));
  emit("state", std::move(o));
});

}  // namespace

void midiIn(const std::vector<uint8_t>& bytes, double atMs) {
  SeratoModel& m = model();
  const auto before = JS(where()).text();
  const bool shown = m.prepareShown;
  const size_t prepared = m.prepare.size();
  m.midi(std::vector<int>(bytes.begin(), bytes.end()), atMs);
  if (m.prepareShown != shown) emit("prepare", {{"shown", JS(m.prepareShown)}});
  if (JS(where()).text() == before) {
    // Added to Prepare: nothing moved, but the database has a row more.
    if (m.prepare.size() != prepared || m.prepareShown != shown) modelChanged();
    return;
  }
  emit("moved", where());
  modelChanged();
}

}  // namespace marovek::sim
