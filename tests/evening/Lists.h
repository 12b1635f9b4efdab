// The simulator's lists for the evening's journeys, as its "lists" command reads them.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "shared/JS.h"

namespace marovek::test {

// Crate rows (a JSON object each, or a plain name) and `tracks` tracks "Track 0001"… numbered
// 1…, with artists and tempos that vary; `stems`: the Stems list holds them too.
inline std::string lists(const std::vector<JS>& crates, int tracks, bool stems = false) {
  JS::Array rows;
  for (const JS& c : crates) rows.push_back(c.string() ? JS(JS::Object{{"name", c}}) : c);
  JS::Array list;
  const char* artists[] = {"Nova", "Lumen", "Aria", "Vector"};
  for (int i = 1; i <= tracks; ++i) {
    char title[32];
    std::snprintf(title, sizeof title, "Track %04d", i);
    list.emplace_back(JS::Object{{"title", title}, {"artist", artists[i % 4]}, {"bpm", 118 + i % 9}, {"n", i}});
  }
  return JS(JS::Object{{"crates", JS(std::move(rows))}, {"stems", stems}, {"tracks", JS(std::move(list))}}).text();
}

}  // namespace marovek::test
