// What a screen watcher would read off the window, kept in a file for a stand-in watcher to
// follow (fake_watcher's "follow"): after every change of the lists the file is replaced, at
// once and whole, by one report {"f": focus, "c": the crate row's text, "t": the track row's
// "#" cell}, a row without a cursor giving no key.
//
//   screen FILE     from now on keeps FILE (written at once)
//   screen off      stops
#include <cstdio>
#include <string>

#include "tests/peers/serato_sim/SeratoModel.h"
#include "tests/peers/serato_sim/SimCommands.h"

namespace marovek::sim {

namespace {

using L = SeratoModel::List;

struct Screen {
  std::string path;
  std::string last;
};

Screen& screen() {
  static Screen s;
  return s;
}

std::string report() {
  const SeratoModel& m = model();
  // The Prepare panel's focus shows as neither list's band: the watcher reports no list.
  JS::Object o{{"f", JS(m.focus == "p" ? std::string() : m.focus)}};
  if (int c = m.cursor(L::Crates); c >= 0 && c < m.size(L::Crates))
    o.emplace_back("c", JS(m.crates[static_cast<size_t>(c)].name));
  if (int t = m.cursor(L::Tracks); t >= 0 && t < m.size(L::Tracks))
    o.emplace_back("t", JS(std::to_string(m.tracks[static_cast<size_t>(t)].number)));
  return JS(std::move(o)).text();
}

// Written beside and renamed over, so a reader never sees half a report.
bool put(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".part";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

Word screenWord("screen", [](std::string_view rest) {
  Screen& s = screen();
  if (rest.empty()) return error(rest, "screen FILE|off");
  s.path = rest == "off" ? "" : std::string(rest);
  s.last.clear();
  if (s.path.empty()) return;
  screenChanged();
  if (s.last.empty()) {
    s.path.clear();
    error(rest, "screen: cannot write");
  }
});

}  // namespace

void screenChanged() {
  Screen& s = screen();
  if (s.path.empty()) return;
  std::string now = report();
  if (now == s.last) return;
  if (put(s.path, now)) s.last = std::move(now);
}

}  // namespace marovek::sim
