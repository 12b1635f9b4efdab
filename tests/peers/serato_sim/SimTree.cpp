// The crate tree as the user changes it (the Left/Right keys go through SeratoModel::key):
//
//   expand ROW 0|1   collapses (0) or expands (1) the shown crate row ROW, as a click on its
//                    triangle would; {"event":"expanded","row","open","name"} when it changed,
//                    an error for a childless row or one already so
#include "tests/peers/serato_sim/SeratoModel.h"
#include "tests/peers/serato_sim/SimCommands.h"

namespace marovek::sim {

namespace {

Word expandWord("expand", [](std::string_view rest) {
  const std::string_view line = rest;
  long row = 0;
  const auto r = word(rest);
  if (!integer(r, 0, 1000000, row) || (rest != "0" && rest != "1"))
    return error(line, "expand ROW 0|1");
  SeratoModel& m = model();
  const bool open = rest == "1";
  if (!m.expand(static_cast<int>(row), open)) return error(line, "expand: no such change");
  modelChanged();  // drawn (and the screen report written) before the event is read
  emit("expanded", {{"row", JS(row)},
                    {"open", JS(open)},
                    {"name", JS(m.crates[static_cast<size_t>(row)].name)}});
});

}  // namespace

}  // namespace marovek::sim
