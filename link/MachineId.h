// This computer's id for the phones ("mid"), kept as text in the support folder's mac-id.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace marovek::link {

// The id is made once: a new one is made and saved only when the file is not there or holds no
// id (white space aside). A file that cannot be read for a reason that may pass (an I/O error,
// no permission, a folder in its place) is never replaced: it is read again a few times, the
// start waiting for it a little, and when it stays unreadable this run has an id of its own
// that is not saved, so that the next start reads the file again.
class MachineId {
 public:
  using Log = std::function<void(std::string_view)>;
  using Sleep = std::function<void(std::chrono::milliseconds)>;

  // The waits before each read again: about 3 s in all, long enough for a disk or share that
  // stalls, short enough for a start that waits on it.
  static constexpr std::array<int, 5> WAITS_MS = {100, 200, 400, 800, 1600};

  static std::string load(const std::string& file, const Log& log, const Sleep& sleep);
};

}  // namespace marovek::link
