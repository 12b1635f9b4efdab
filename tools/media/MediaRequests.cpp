/*
 * Answers one media request: run() checks it through file(), looks the op up in a fixed table and
 * calls its handler with the path and the whole request. The tags handler reads the file's tags
 * once and builds cues, loops, grid, tempo and key from that one reading. Failed checks leave as
 * MediaError for the caller to turn into a reply.
 */
#include "tools/media/MediaRequests.h"

#include <functional>
#include <map>
#include <string_view>

#include "tools/media/MediaError.h"
#include "tools/media/NoteDetect.h"
#include "tools/media/Serato.h"
#include "tools/media/Waveform.h"

namespace marovek {

namespace {

using Operation = std::function<JS(const std::string& file, const JS& request)>;

// Every operation the program answers. An op missing here gets "неизвестная команда <op>".
const std::map<std::string, Operation, std::less<>>& operations() {
  static const std::map<std::string, Operation, std::less<>> table = {
      {"tags", [](const std::string& file, const JS&) { return MediaRequests::tagsJSON(file); }},
      {"waveform", [](const std::string& file, const JS&) { return waveformJSON(file); }},
      {"detect", [](const std::string& file, const JS& r) { return detectJSON(file, r); }},
  };
  return table;
}

JS cueJSON(const Cue& c) {
  return JS::Object{{"index", c.index},
                    {"position", c.position},
                    {"color", JS::Object{{"r", c.color[0]}, {"g", c.color[1]}, {"b", c.color[2]}}}};
}

JS loopJSON(const Loop& l) {
  return JS::Object{{"index", l.index}, {"start", l.start}, {"end", l.end}, {"name", l.name}};
}

// No grid gives null. Otherwise `pos` is the time of beat 0, reckoned back from the first mark if
// need be: a single mark at 2.5 s, beat 4, 120 bpm gives (0 - 4) * 60 / 120 + 2.5 = 0.5 s.
JS gridJSON(const std::optional<Grid>& grid) {
  if (!grid) return JS();
  JS::Array marks;
  marks.reserve(grid->marks.size());
  for (const auto& m : grid->marks) marks.emplace_back(JS::Array{m.t, m.beat, m.bpm});
  double zero = grid->zero();
  return JS::Object{{"pos", zero}, {"bpm", grid->bpm(zero)}, {"marks", std::move(marks)}};
}

}  // namespace

// A missing file is reported before an unknown op. The result refers into `request`, which must
// outlive it.
const std::string& MediaRequests::file(const std::string& op, const JS& request) {
  const JS* file = request[std::string_view("file")];
  if (!file || !file->string()) throw MediaError("нет file");
  if (!operations().count(op)) throw MediaError("неизвестная команда " + op);
  return *file->string();
}

JS MediaRequests::run(const std::string& op, const JS& request) {
  const std::string& path = file(op, request);
  // file() has already thrown for an op not in the table, so find() cannot give end() here.
  return operations().find(op)->second(path, request);
}

JS MediaRequests::tagsJSON(const std::string& path) { return tagsJSON(Tags::read(path)); }

JS MediaRequests::tagsJSON(const Tags& tags) {
  auto [cues, loops] = Serato::markers(tags);
  JS::Array cueList, loopList;
  for (const auto& c : cues) cueList.push_back(cueJSON(c));
  for (const auto& l : loops) loopList.push_back(loopJSON(l));
  return JS::Object{{"cues", std::move(cueList)},
                    {"loops", std::move(loopList)},
                    {"grid", gridJSON(Serato::grid(tags))},
                    {"bpm", JS::n(tags.bpm)},
                    {"key", JS::s(tags.key)}};
}

}  // namespace marovek
