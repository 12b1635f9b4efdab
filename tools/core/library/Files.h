#pragma once
// Where Serato's library lives and how its files are read.
#include <cstdint>
#include <optional>
#include <string>

namespace marovek::Library {

// The library folder: $HOME + "/Music/_Serato_/", computed at first use; assignable.
std::string& ROOT();

// The whole file, or nothing when it cannot be read.
std::optional<std::string> readFile(const std::string& path);

// Modification time in nanoseconds since 1970, or nothing when the attributes cannot be read.
std::optional<int64_t> modified(const std::string& path);

}  // namespace marovek::Library
