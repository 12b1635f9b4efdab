#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace marovek {

// Whole-file replacement that never leaves a half-written file: the bytes go to a temporary
// file in the same folder, are synced, and the temporary is renamed over the target. On
// failure the old file is untouched and no temporary is left behind.
class AtomicFile {
 public:
  // mode: the new file's exact permissions (e.g. 0600 for secrets), applied before any byte
  // is written; without it the file gets 0666 less the umask. The folder must exist.
  // Returns false and sets error (when given) on failure.
  [[nodiscard]] static bool write(const std::string& path, std::string_view data,
                                  std::optional<mode_t> mode = std::nullopt,
                                  std::error_code* error = nullptr);

  // Removes from `folder` the temporaries that write() left there when its process was killed
  // in the middle (they may hold secrets): files named as write() names them whose writer is
  // no longer running. A process that now runs under the writer's id but started after the
  // temporary was last written is not its writer. Those of writers still running, this process
  // included, are left alone. Returns how many were removed.
  static int removeStale(const std::string& folder);
};

}  // namespace marovek
