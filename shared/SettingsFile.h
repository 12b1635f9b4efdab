#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shared/JS.h"

namespace marovek {

// A JSON settings file that the user keeps: read with its damage seen, written whole.
//
// A damaged file (no JSON, not UTF-8, entries of the wrong type) stays at its path while the
// program uses what it could take of it, so a start without a save finds the good entries
// again. Before the first write over it, its bytes are kept as "<name>.unreadable-<UTC time>"
// (a second name for the file, else a copy) and logged: one kept copy per damaged file, since
// what is written then holds only good entries. When it cannot be kept, the write is refused
// and says why.
//
// A file that could not be read for a reason that may pass (no permission, an I/O error, too
// many open files) is not damaged: nothing of it is taken, every write of it is refused until it
// has been read whole, and the store reads it again before it next saves (unread()).
class SettingsFile {
 public:
  using Log = std::function<void(std::string_view)>;
  // What a store can use of a file's value: it leaves out, in place, what it cannot use and
  // says what that was, for the log (an empty text when all of it is usable).
  using Check = std::function<std::string(JS&)>;

  // Files larger than this are not settings.
  static constexpr std::uintmax_t MAX_BYTES = 64u << 20;

  // The file's value as the check left it, or none when there is no file, no JSON in it, or it
  // could not be read.
  static std::optional<JS> read(const std::string& path, const Check& check, const Log& log);

  // Whether the last read of `path` could not read it: it is kept as it is and not written
  // until a read gets it whole.
  static bool unread(const std::string& path);

  // Writes the text whole (folder made first). False with the reason for a person in `error`
  // (e.g. "No space left on device"); the file on disk is then as it was.
  [[nodiscard]] static bool write(const std::string& path, std::string_view text,
                                  std::string* error = nullptr);

  // Checks: a JSON object (anything else counts as an empty one); a JSON object whose members
  // must each fit (the others are left out); a JSON array whose elements must each fit.
  static std::string anObject(JS& v);
  static Check members(std::function<bool(const JS&)> fits);
  static Check elements(std::function<bool(const JS&)> fits);

  // Adds to the object `mine` the members of `theirs` it does not have: a store that saves
  // after reading its file again keeps what it holds and gains what the file held.
  static void addMissing(JS& mine, const JS& theirs);
};

}  // namespace marovek
