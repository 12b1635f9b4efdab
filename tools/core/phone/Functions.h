#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shared/JS.h"
#include "tools/core/phone/Fn.h"

// The catalogue of functions that controller bindings may name, and their resolution into the
// exact MIDI messages of the system's Serato mapping, so the Bridge can play a binding without
// knowing the mapping.
namespace marovek::Functions {

// Note offsets of the four roll sizes from Mapping::N::roll.
inline constexpr std::array<int, 4> ROLLS{2, 3, 4, 5};
inline constexpr std::array<std::string_view, 4> ROLL_NAMES{"1/8", "1/4", "1/2", "1"};
inline constexpr std::array<std::string_view, 4> STEMS{"VOCALS", "MELODY", "BASS", "DRUMS"};
inline constexpr std::array<std::string_view, 4> STEM_FX{"VOCAL ECHO OUT", "INSTRUMENTAL ECHO OUT",
                                                         "INSTRUMENTAL PAUSE", "BEAT ECHO OUT"};

// Built once on first use, read-only afterwards; safe from any thread.
const std::vector<Fn>& ALL();
// Id to kind; on a repeated id the first entry wins.
const std::unordered_map<std::string, std::string>& KIND();

// Trimmed text read as a number and truncated toward zero; 0 for anything unreadable,
// infinite, not a number or outside the signed 64-bit range.
int64_t jsInt(std::string_view text);

struct Parts {
  std::string verb, first, second;  // first and second are "0" when missing
};
Parts parts(std::string_view id);

// Status bytes for a 1-based channel.
inline int noteSt(int channel) { return 0x90 | (channel - 1); }
inline int ccSt(int channel) { return 0xB0 | (channel - 1); }

using Msg = std::array<int, 3>;  // status, data 1, data 2
struct Press {
  std::vector<Msg> d;  // played on press
  std::vector<Msg> u;  // played on release
};
// The messages of a tap or hold function; nothing for other verbs.
std::optional<Press> pressMidi(std::string_view id, bool shift);
// The controller message of a knob function at that value (clamped to 0-127).
std::optional<Msg> knobMidi(std::string_view id, int64_t value);

// The Bridge's form of one function id; nothing for ids outside the catalogue.
std::optional<JS> resolveBinding(std::string_view id);
// Controller maps with every bind value resolved and unresolvable ones dropped.
JS resolveMaps(const JS& maps);
// The Bridge's start-up constants: {"ch", "g", "apc"}.
JS bridgeInit();

}  // namespace marovek::Functions
