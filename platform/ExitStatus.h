#pragma once

namespace marovek {

// How a process ended: its exit code, or the signal that ended it.
struct ExitStatus {
  int code = -1;   // 0-255 when it exited; -1 when unknown (not our child, already reaped)
  int signal = 0;  // terminating signal, 0 when it exited

  bool exited() const { return signal == 0 && code >= 0; }
  // One number: the exit code, or minus the signal (a SIGKILL gives -9).
  int value() const { return signal != 0 ? -signal : code; }
  bool operator==(const ExitStatus&) const = default;
};

}  // namespace marovek
