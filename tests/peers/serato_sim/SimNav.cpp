// What the library navigator moves: MIDI from the Bridge acting on the lists (SeratoModel::midi:
// the browse knob with its acceleration, cursor steps, Tab, Prepare), the switches that break
// those paths, and the lists' state.
//
//   ignore knob|tab|midi 0|1   CC 26 ignored (a main controller took the knob), note 48 ignored
//                              (mapping not reloaded), or all MIDI ignored
//   accel build [STEP CAP]     the knob's factor builds up over a quick run (the default, with
//                              STEP 2 and CAP 7): the n-th message less than 40 ms after the one
//                              before moves min(CAP, 1 + STEP × n) × its rows (STEP 0…8, CAP 1…8)
//   accel A                    a fixed factor instead for every CC 26 less than 40 ms after the
//                              last (1…8)
//   accel curve MAX            the factor follows the messages' pace instead, from 1 at 40 ms
//                              apart up to MAX (2…8) for the quickest (SeratoModel::knobFactor)
//   own-cursors 0|1            each list keeps its own track cursor (SeratoModel::ownCursors;
//                              on from the start, as in Serato; 0 leaves one cursor for all)
//   step-drop S                a step press closer than S ms to the last taken one is dropped
//   prepare show|hide          shows or hides the Prepare panel (the focus follows)
//   state                      {"event":"state", focus, c, t, p, prepare, prep, knob, steps,
//                              dropped, rows, first, title}: p is the Prepare cursor (a place
//                              in prep, −1 none), prep library rows, rows those of the track
//                              list shown, first the title of its first row and title that of
//                              the cursor's ("" for none)
//   inject B…                  one MIDI message (decimal bytes) taken as if read from the Bridge
//   search [TEXT]              the user types TEXT in the search field ("" clears it)
// Events: knob {rows, factor} for every CC 26 taken (the rows it asked for, before the list's
// ends); moved {focus, c, t, p} after every MIDI message that changed the focus or a cursor;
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
  SeratoModel& m = model();
  long a = 0, b = 0;
  const auto how = word(rest);
  if (how == "curve") {
    if (!integer(rest, 2, 8, a)) return error(line, "accel curve 2…8");
    m.knob = SeratoModel::Knob::Curve;
    m.accelMax = static_cast<double>(a);
    return;
  }
  if (how == "build") {
    if (!rest.empty()) {
      const auto step = word(rest);
      if (!integer(step, 0, 8, a) || !integer(rest, 1, 8, b))
        return error(line, "accel build [STEP CAP]");
      m.buildStep = static_cast<double>(a);
      m.buildCap = static_cast<double>(b);
    }
    m.knob = SeratoModel::Knob::BuildUp;
    return;
  }
  if (!integer(line, 1, 8, a)) return error(line, "accel 1…8 | build [STEP CAP] | curve 2…8");
  m.knob = SeratoModel::Knob::Fixed;
  m.accel = static_cast<int>(a);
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
  o.emplace_back("rows", JS(m.size(L::Tracks)));
  auto title = [&](int row) {
    return row >= 0 && row < m.size(L::Tracks) ? m.tracks[static_cast<size_t>(row)].title : "";
  };
  o.emplace_back("first", JS(title(0)));
  o.emplace_back("title", JS(title(m.cursor(L::Tracks))));
  emit("state", std::move(o));
});

}  // namespace

void midiIn(const std::vector<uint8_t>& bytes, double atMs) {
  SeratoModel& m = model();
  const auto before = JS(where()).text();
  const bool shown = m.prepareShown;
  const size_t prepared = m.prepare.size();
  const int turns = m.knobMessages;
  m.midi(std::vector<int>(bytes.begin(), bytes.end()), atMs);
  if (m.knobMessages != turns) {
    const int v = bytes[2] < 64 ? bytes[2] : bytes[2] - 128;
    emit("knob",
         {{"rows", JS(m.lastKnobRows)}, {"factor", JS(static_cast<double>(m.lastKnobRows) / v)}});
  }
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
