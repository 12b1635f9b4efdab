// The Link frame: a 4-byte big-endian body length, then the body (one phone message).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace marovek::link {

// The largest body a phone may send; a longer frame closes its connection.
inline constexpr size_t MAX_FRAME = 1048576;

std::string frame(std::string_view body);

// Cuts frames from the start of buf at pos. Next: a body was cut (pos moves past it); More:
// wait for more bytes; TooLong: the length passes `limit`.
enum class Cut { Next, More, TooLong };
Cut cutFrame(const std::string& buf, size_t& pos, std::string_view& body, size_t limit = MAX_FRAME);

}  // namespace marovek::link
