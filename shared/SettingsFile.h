#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shared/JS.h"

namespace marovek {

// A JSON settings file that the user keeps: read with its damage seen, written whole with the
// result. A file that cannot be read as a whole (no JSON, not UTF-8, an entry of the wrong type)
// is never overwritten: before anything new is written it is renamed to
// "<name>.unreadable-<UTC time>" and logged; when even that fails, every later write of it is
// refused and says why.
class SettingsFile {
 public:
  using Log = std::function<void(std::string_view)>;
  // What a store accepts: an empty text when the value is whole, else what is wrong with it,
  // for the log. The value is JSON already.
  using Check = std::function<std::string(const JS&)>;

  // Files larger than this are not settings.
  static constexpr std::uintmax_t MAX_BYTES = 64u << 20;

  // The parsed value of the file at `path`, or none when there is no file or no JSON in it. A
  // damaged file is kept aside (the value is still returned when it parsed, so the store can
  // take its good entries).
  static std::optional<JS> read(const std::string& path, const Check& check, const Log& log);

  // Writes the text whole (folder made first). False with the reason for a person in `error`
  // (e.g. "No space left on device"); the file on disk is then as it was.
  [[nodiscard]] static bool write(const std::string& path, std::string_view text,
                                  std::string* error = nullptr);

  // A check that only wants a JSON object.
  static std::string anObject(const JS& v);
};

}  // namespace marovek
