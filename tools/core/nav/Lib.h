#pragma once

#include "shared/JS.h"

namespace marovek {

class Core;

// The library navigator. For now it is created and started without doing anything; the
// watcher channel, the library view and its closures into the core come with the
// navigation work. Main queue only.
class Lib {
 public:
  // Keeps the core, which outlives it.
  explicit Lib(Core& core);

  void start();
  // A snapshot of the navigator's state; null while it has none.
  JS debugState() const;
  // Serato's remote session has paired: the next database tick opens or checks Serato's
  // database at once. Nothing to do until the navigator reads the database.
  void seratoConnected();

 private:
  Core* core_;
};

}  // namespace marovek
