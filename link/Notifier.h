// User notifications through notify-send, found on PATH and run without a shell.
#pragma once

#include <sys/types.h>

#include <string>

namespace marovek::link {

class Notifier {
 public:
  // Starts `notify-send --app-name="MAROVEK Remote" <subtitle> <text>` unless the last one
  // still runs; the process is reaped when it ends, never waited for. False when nothing was
  // started (one still runs, or no notify-send on PATH).
  bool show(const std::string& subtitle, const std::string& text);

  // The first executable of that name in the folders of PATH, or empty.
  static std::string findOnPath(const std::string& name);

 private:
  pid_t running_ = 0;
};

}  // namespace marovek::link
