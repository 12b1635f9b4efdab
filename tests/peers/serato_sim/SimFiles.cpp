// Serato's library files for a core without the database: each crate of the panel as
// Subcrates/<id>.crate holding its own tracks in its own order (SeratoModel::listOf; the id is
// the names from the top crate down joined by "%%"), and neworder.pref with the crates in the
// panel's order, under DIR/Music/_Serato_/. A track is the file "Music/<title>.mp3", the path
// master.sqlite gives it too. Smart crates are left out: their lists come from rules.
//
//   files [DIR]      writes them for the lists shown now (DIR: $HOME); {"event":"files",
//                    "crates": n} once written
#include <string>
#include <vector>

#include "tests/peers/serato_sim/SeratoModel.h"
#include "tests/peers/serato_sim/SimCommands.h"
#include "tests/tools/core/library/LibraryTestUtil.h"

namespace marovek::sim {

namespace {

namespace LT = Library::test;

Word filesWord("files", [](std::string_view rest) {
  const SeratoModel& m = model();
  const std::string root = (rest.empty() ? home() : std::string(rest)) + "/Music/_Serato_/";
  const auto& panel = m.panel();
  std::vector<std::string> path;  // names from the top crate down to the row's parent
  std::string order;
  int written = 0;
  for (size_t row = 0; row < panel.size(); ++row) {
    const auto& c = panel[row];
    if (!SeratoModel::isCrate(c)) continue;
    path.resize(static_cast<size_t>(std::min(c.depth, static_cast<int>(path.size()))));
    path.push_back(c.name);
    if (c.smart) continue;
    std::string id;
    for (const auto& p : path) id += (id.empty() ? "" : "%%") + p;
    std::string crate = LT::rec("vrsn", LT::u16("1.0/Serato ScratchLive Crate"));
    for (const auto& t : m.listOf(static_cast<int>(row)))
      crate += LT::rec("otrk", LT::textRec("ptrk", "Music/" + t.title + ".mp3"));
    LT::writeBytes(root + "Subcrates/" + id + ".crate", crate);
    order += "[crate]" + id + "\n";
    ++written;
  }
  LT::writeBytes(root + "neworder.pref", LT::u16("[begin record]\n" + order + "[end record]\n"));
  emit("files", {{"crates", JS(written)}});
});

}  // namespace

}  // namespace marovek::sim
