#pragma once

namespace marovek::bridge {

// The program: start-up, then the main queue for ever. Exits 1 when the UDP port is taken.
[[noreturn]] void bridgeMain();

}  // namespace marovek::bridge
