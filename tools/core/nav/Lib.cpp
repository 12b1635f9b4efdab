#include "tools/core/nav/Lib.h"

namespace marovek {

Lib::Lib(Core& core) : core_(&core) {}

void Lib::start() {}

JS Lib::debugState() const { return JS(); }

void Lib::seratoConnected() {}

}  // namespace marovek
