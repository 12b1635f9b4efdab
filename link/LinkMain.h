#pragma once

namespace marovek::link {

// The program: start-up, then the main queue for ever. Exits 1 when the port stays taken.
[[noreturn]] void linkMain();

}  // namespace marovek::link
