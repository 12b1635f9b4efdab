// The lines of Serato's log the host watch understands, read without regular expressions:
// each rule is a literal anchor plus a scan that gives what the rule's pattern would match.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace marovek::SeratoLog {

// What one line (without its line feed) says.
struct Line {
  std::optional<std::string> pair;  // "[Remote] RemoteManagement Pair: <name>"
  std::optional<int64_t> hangMs;    // "Hang Detected - Ongoing …Audio Thread…Duration: <n> ms"
  std::optional<std::string> hardware;  // "[Application] <name> hardware connecting"
  std::optional<std::string>
      input;             // "Activated JUCE audio device. Output: …, Input: <name> [CoreAudio]"
  bool ourPort = false;  // "Device Added: MAROVEK" or "Device Added: KQ iPhone"
  bool midiConnected = false;             // "MIDI Device Connected: "
  std::optional<std::string> invalidAci;  // "Invalid ACI message ID in identifier: <id>"
  bool operator==(const Line&) const = default;
};

Line examine(std::string_view line);

// Calls fn for each line of `text` (split at line feeds) that holds an anchor of some rule, in
// order; no other line can meet a rule. Cheap on lines that do not.
void candidates(std::string_view text, const std::function<void(std::string_view)>& fn);

// Every hardware name of `text` (all matches, not only the first of a line), in order.
void hardwareNames(std::string_view text, const std::function<void(std::string)>& fn);

// The local time of a line's "I20240305 17:04:09" prefix (I, W or E) in ms since 1970, in the
// zone of TZ; 0 without a valid one.
double logTime(std::string_view line);

// How much of a chunk read from the log to take now: up to its last line feed, so a line still
// being written is read whole next time; a full chunk without any is one over-long line,
// taken as it is.
size_t takeable(std::string_view chunk, bool full);

}  // namespace marovek::SeratoLog
