/*
 * Opens a regular file and serves reads through pread at a position kept in the object, not in the
 * descriptor. The length is taken once at opening and bounds each read. If opening fails, the
 * descriptor stays -1 and read, seek and seekEnd report failure.
 */
#include "tools/media/TagFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace marovek {

TagFile::TagFile(const std::string& path) {
  // O_NONBLOCK keeps a FIFO from stalling the open; only regular files are read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return;
  }
  fd_ = fd;
  length_ = static_cast<uint64_t>(st.st_size);
}

TagFile::~TagFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<Bytes> TagFile::read(uint64_t n) {
  if (fd_ < 0) return std::nullopt;
  uint64_t left = pos_ < length_ ? length_ - pos_ : 0;
  Bytes out(static_cast<size_t>(std::min(n, left)));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t r = ::pread(fd_, out.data() + got, out.size() - got, static_cast<off_t>(pos_ + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      // An error after some bytes have arrived gives a short read, and the position advances by
      // just those bytes.
      if (got == 0) return std::nullopt;
      break;
    }
    // The file has shrunk since its length was taken.
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  pos_ += got;
  bytesRead_ += got;
  return out;
}

bool TagFile::seek(uint64_t at) {
  if (fd_ < 0 || at > static_cast<uint64_t>(INT64_MAX)) return false;
  pos_ = at;
  return true;
}

std::optional<uint64_t> TagFile::seekEnd() {
  if (fd_ < 0) return std::nullopt;
  pos_ = length_;
  return length_;
}

}  // namespace marovek
