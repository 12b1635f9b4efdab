#pragma once

#include <cstdint>
#include <string>

namespace marovek {

// One read of a whole file that tells a file that is not there from one that could not be
// read: a read that fails after the file opened is a failed read, never a shorter or empty
// file. A folder, a pipe or a device in the file's place cannot be read either (and never holds
// the caller up: nothing waits for a writer), nor can a link whose file is missing: the file is
// likely on a disk or share not there yet.
struct WholeFile {
  enum class Got {
    absent,    // no file there (nor the folders on its way)
    bytes,     // read to its end
    failed,    // could not be read now: see why
    tooLarge,  // more than the caller's limit
  };
  Got got = Got::absent;
  std::string bytes;
  // What stopped the read, for a person: the system's words ("Input/output error",
  // "Permission denied", "Is a directory"), "not a regular file" or "a link to a missing file".
  std::string why;

  static WholeFile read(const std::string& path, std::uintmax_t maxBytes);
};

}  // namespace marovek
