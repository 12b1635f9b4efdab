#pragma once

#include <atomic>

// Internal to the display stand-ins (not for other folders).
namespace marovek::xerrors {

// Xlib's default handler ends the process on any protocol error, and a window can vanish between
// any two requests. Errors are recorded instead (the code of the last one) and checked after the
// requests that can fail. Installed once per process, for every display connection.
void install();
std::atomic<int>& last();

}  // namespace marovek::xerrors
