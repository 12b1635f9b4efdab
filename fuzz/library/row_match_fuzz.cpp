// Row matching on any recognised text (any bytes, so also broken UTF-8): every operation answers
// within its range, and the track cache is filled consistently.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/core/library/RowMatch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace marovek::Library;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const int sp = specialRow(text);
  if (sp < -1 || sp > 3) __builtin_trap();
  const std::vector<Crate> crates = {
      {"a", "House"}, {"b", "Deep House"}, {"c", "Summer Warmup 2023"}, {"d", "Summer Warmup 2024"},
      {"e", text}, {"f", "Prepare Gig"}, {"g", "Ünïcode ½"}, {"h", ""}};
  if (auto c = matchCrate(crates, text)) {
    bool known = false;
    for (const Crate& k : crates) known |= k == *c;
    if (!known) __builtin_trap();
  }
  std::vector<Track> tracks(4);
  const char* titles[] = {"Night Drive", "Intro", "", "Ab"};
  for (int k = 0; k < 4; ++k) tracks[size_t(k)].n = k + 1, tracks[size_t(k)].t = titles[k];
  tracks.push_back(Track{});
  tracks.back().n = 5;
  tracks.back().t = text;
  for (bool byTitle : {false, true}) {
    const auto n = matchTrack(tracks, byTitle, text);
    if (n && (*n < 1 || *n > 9999)) __builtin_trap();
  }
  const double d = lev(text, "night drive");
  if (!(d >= 0) || lev(text, text) != 0) __builtin_trap();
  if (canon(text).size() > 4 * text.size() + 16) __builtin_trap();
  cutIcon(text);
  stripLead(text);
  return 0;
}
