// Row matching on any recognised text (any bytes, so also broken UTF-8): every operation answers
// within its range, and the track cache is filled consistently.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/core/library/RowMatch.h"

// Runs one text through the row matchers and the text helpers under them. The text is both the
// query and part of the data, as a crate name and as a track's fields, so that exact matches are
// within reach.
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
  Rows tracks;
  const char* titles[] = {"Night Drive", "Intro", "", "Ab", "Ночной Город"};
  for (int k = 0; k < 5; ++k) tracks.add(k + 1, "", titles[k], "", "", "", "", false);
  // The sixth track, at index 5, carries the input and asset 7; both are read back below.
  tracks.add(6, text, text, text, "", "", text, false, 7);
  for (bool byTitle : {false, true}) {
    const auto n = matchTrack(tracks, byTitle, text);
    if (n && (*n < 1 || *n > 9999)) __builtin_trap();
  }
  std::string scratch;
  // Runs after the matches, so a title they may have cached is also compared with a freshly
  // computed one.
  for (size_t i = 0; i < tracks.size(); ++i)
    if (tracks.normTitle(i, scratch) != norm(tracks[i].t)) __builtin_trap();
  if (tracks[5].path() != text || tracks[5].c != text || tracks.asset(5) != 7) __builtin_trap();
  const double d = lev(text, "night drive");
  // Written as a negation so that NaN fails too.
  if (!(d >= 0) || lev(text, text) != 0) __builtin_trap();
  // Bounds the growth: a text of 10 bytes may become at most 56.
  if (canon(text).size() > 4 * text.size() + 16) __builtin_trap();
  cutIcon(text);
  stripLead(text);
  return 0;
}
