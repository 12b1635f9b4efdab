#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/JS.h"

namespace marovek {

// A preset of the note analysis: the pitch range in Hz, the transform size and the seconds of
// audio analysed.
struct Focus {
  double lo;
  double hi;
  int n;
  double dur;
};

// The preset of that name ("all", "bass", "melody"); any other name gives "all".
const Focus& focusNamed(std::string_view name);

// The file as mono 16-bit samples at the analysis rate, through a one-entry cache that keeps
// a decode for 60 s so that the cues of one track cost one decode. The cache is not locked
// through the decode: callers for the same file at once each decode it, and each decode is
// bounded as decodePCM's are.
std::shared_ptr<const std::vector<int16_t>> decodeCached(const std::string& path);

// The musical note sounding just after `sec` seconds into the file: {"note": pitch class,
// "confidence": its share, "top": [{"note", "p"} × 3]}, strongest first, shares rounded to
// hundredths. Nothing when too little audio follows or all is silent. Fails as the decoder
// fails. A negative or non-finite position is taken as a place inside the track.
std::optional<JS> detectNote(const std::string& path, double sec, std::string_view focus);

// The media program's "detect" result: "sec" when it is a number (else 0) and "focus" when it
// is text (else "all") taken from the request; null when no note is found.
JS detectJSON(const std::string& path, const JS& request);

// The same analysis over samples already decoded (mono, analysis rate).
std::optional<JS> detectNoteIn(std::span<const int16_t> pcm, double sec, std::string_view focus);

}  // namespace marovek
