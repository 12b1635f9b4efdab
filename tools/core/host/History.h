#pragma once
// The played-track history: one CSV file per DJ night in the history folder, and its export as
// a Serato crate. No state beyond the folder; main queue only.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "shared/JS.h"

namespace marovek {

struct Deck;

namespace History {

using Log = std::function<void(std::string_view)>;

// $HOME + "/Music/MAROVEK History/", computed at first use; assignable (tests).
std::string& DIR();

inline constexpr std::array<std::string_view, 8> COLS = {
    "Time", "Deck", "Artist", "Title", "BPM", "Track BPM", "Key", "File"};

// The night an instant belongs to, "yyyy-MM-dd" in the local zone: the calendar date, or the
// day before when the local hour is below 6, so that a night past midnight stays in one file.
std::string day(double ms = nowMs());

// True for exactly four ASCII digits, "-", two digits, "-", two digits.
bool isDay(std::string_view text);

// One CSV cell: quoted, with quotes doubled, when it holds a quote, comma, LF or CR.
std::string cell(std::string_view value);

// Appends the deck's track to the current night's file; never throws, reports through log. A
// line that cannot be written now waits (in memory, in order) for retry().
void add(int deck, const Deck& d, const Log& log);
// Writes the plays that add() could not write yet, where the disk now lets it.
void retry(const Log& log);
// At quit: the waiting plays written where the disk lets it; those it does not are logged as
// lost. How many were lost.
size_t quit(const Log& log);

// The data rows of a day file: per row, the (name, value) pairs in header order, a name
// repeated in the header kept at its first position only.
class Rows {
 public:
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The header names kept, in order.
  std::vector<std::string_view> names() const;
  std::string_view value(size_t row, size_t col) const;
  // The value of the pair named `name` in the row; none when the header lacks it.
  std::optional<std::string_view> get(size_t row, std::string_view name) const;
  std::vector<std::pair<std::string, std::string>> row(size_t i) const;

 private:
  friend Rows parse(std::string text);
  struct Span {  // 32 bits: a text over 4 GiB is not read
    uint32_t at = 0, len = 0;
  };
  std::string_view at(Span s) const { return std::string_view(text_).substr(s.at, s.len); }
  std::string text_;
  std::vector<Span> names_;
  std::vector<Span> cells_;  // count_ × names_.size()
  size_t count_ = 0;
};

// Rows of a whole file's text (any bytes; invalid UTF-8 is repaired first).
Rows parse(std::string text);
// Rows of a day's file; a missing or unreadable file, or a text that is no day, has none.
Rows read(std::string_view day);
// The bytes of a day's file, for parsing elsewhere; none where read() has no rows for want of
// a file or a day. When the file is there but cannot be read, `error` (when given) says why.
std::optional<std::string> readBytes(std::string_view day, std::string* error = nullptr);
// The path of a day's file (day: a text isDay accepts).
std::string dayPath(std::string_view day);

// Day texts that have a file, newest first.
std::vector<std::string> days();

// The night's tracks (first "File" of each row; empty and repeated ones skipped), in order.
std::vector<std::string> tracks(const Rows& rows);

// One crate record: the tag's first four bytes, the payload length (32-bit big-endian) and the
// payload.
std::string record(std::string_view tag, std::string_view payload);

// Where a crate's first track record starts, when the records before it make a header to copy
// (at least one byte, inside the file); none otherwise.
std::optional<size_t> headerEnd(std::string_view crate);

// The crate label of a day: its noon as "EEE d MMM yyyy" ("Sat 9 Mar 2024"); today's when the
// text is no calendar date.
std::string label(std::string_view day);

// Writes the day's tracks as the crate "MAROVEK History%%<label>.crate" in Serato's crate
// folder. Reply: {"ok", "crate", "tracks", "restart": seratoRunning}, {"error": "empty"} for a
// day without tracks, {"ok": false, "error": why} when the day's file could not be read,
// {"error": "write"} when the crate could not be written.
JS crate(std::string_view day, bool seratoRunning, const Log& log);

}  // namespace History
}  // namespace marovek
