#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shared/JS.h"

namespace marovek {

// A settings file that the user keeps (JSON, or plain text such as an id): read with its damage
// seen, written whole. Every program reads its settings through it.
//
// A damaged file (no JSON, not UTF-8, entries of the wrong type) stays at its path while the
// program uses what it could take of it, so a start without a save finds the good entries
// again. Before the first write over it, its bytes are kept as "<name>.unreadable-<UTC time>"
// (a second name for the file, else a copy) and logged: one kept copy per damaged file, however
// often a write of it fails or it is read again, since what is written then holds only good
// entries. When it cannot be kept, the write is refused and says why.
//
// A file that could not be read for a reason that may pass (no permission, an I/O error after it
// opened, a folder or a pipe in its place, too many open files) is not damaged: nothing of it is
// taken, every write of it is refused until it has been read whole, and the store reads it again
// before it next saves (unread()). It is said once, until it reads or the reason changes: a store
// that tries again every few seconds does not fill the log.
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
  // A file of plain text (an id, a mark): its bytes as they are, or none when there is no file,
  // it could not be read, or it is larger than MAX_BYTES (damaged).
  static std::optional<std::string> text(const std::string& path, const Log& log);

  // Whether the last read of `path` could not read it: it is kept as it is and not written
  // until a read gets it whole.
  static bool unread(const std::string& path);
  // Why, as a write of it is refused: "<name> could not be read (<reason>) and is kept as it
  // was"; none when the last read was not refused.
  static std::optional<std::string> notRead(const std::string& path);

  struct Writing {
    // The file's exact permissions (0600 for secrets; its copy kept aside gets them too);
    // without them 0666 less the umask.
    std::optional<mode_t> mode;
    // Where the copy kept aside is said; the process's own log without it.
    Log log;
  };
  // Writes the text whole (folder made first). False with the reason for a person in `error`
  // (e.g. "No space left on device"); the file on disk is then as it was.
  [[nodiscard]] static bool write(const std::string& path, std::string_view text,
                                  std::string* error = nullptr, const Writing& how = {});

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
