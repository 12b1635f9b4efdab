#pragma once

#include <cstdio>
#include <string>

#include "tools/core/serato/OSCMessage.h"

namespace marovek {

// The playhead debug log, ~/Library/Logs/marovek-playhead.log: one line per playhead report
// while MAROVEK_DVSLOG is set. Opened (and emptied) at the first report of the process, or
// never. Main queue only.
class PlayheadLog {
 public:
  // The process's log; decides on first use whether it is open.
  static PlayheadLog& shared();

  bool open() const { return file_ != nullptr; }
  // Appends one line; a failing write is ignored.
  void write(double at, int deck, const OSCMessage& m);

  // "<at, one decimal> <deck> <arguments>\n", each argument as i(n), f(x), s("text") or
  // b(N bytes).
  static std::string line(double at, int deck, const OSCMessage& m);

 private:
  PlayheadLog();
  std::FILE* file_ = nullptr;
};

}  // namespace marovek
