#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tools/media/RawTag.h"

namespace marovek {

// Read-only handle over one regular file. Reads are clamped to the bytes left in the file,
// so a size taken from a damaged header never allocates more than the file holds.
class TagFile {
 public:
  explicit TagFile(const std::string& path);
  ~TagFile();
  TagFile(const TagFile&) = delete;
  TagFile& operator=(const TagFile&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  // Up to n bytes at the current position; fewer at the end, nothing on failure.
  std::optional<Bytes> read(uint64_t n);
  // A seek past the end succeeds; later reads there return nothing.
  bool seek(uint64_t at);
  std::optional<uint64_t> seekEnd();
  uint64_t position() const { return pos_; }
  uint64_t length() const { return length_; }
  // Bytes handed out by read(), for measuring how little of a file the reader touches.
  uint64_t bytesRead() const { return bytesRead_; }

 private:
  int fd_ = -1;
  uint64_t pos_ = 0;
  uint64_t length_ = 0;
  uint64_t bytesRead_ = 0;
};

}  // namespace marovek
