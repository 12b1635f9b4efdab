#include "tools/core/library/RecordFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace marovek::Library {

namespace {

constexpr size_t CHUNK = size_t{1} << 18;

uint32_t be32At(const std::string& buf, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(buf.data() + i);
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

RecordFile::RecordFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}

RecordFile::~RecordFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool RecordFile::each(const Each& fn) {
  if (fd_ < 0) return false;
  std::string buf;
  size_t start = 0;  // the next record's place in buf
  bool eof = false;
  // Reads until buf holds `need` bytes from `start` on, or the file ends; false on a read error.
  auto fill = [&](size_t need) {
    if (buf.size() - start >= need || eof) return true;
    buf.erase(0, start);
    start = 0;
    while (buf.size() < need && !eof) {
      const size_t had = buf.size();
      // A piece at a time: a damaged length is no reason to ask for gigabytes.
      buf.resize(had + CHUNK);
      ssize_t got;
      do {
        got = ::read(fd_, buf.data() + had, buf.size() - had);
      } while (got < 0 && errno == EINTR);
      if (got < 0) return false;
      buf.resize(had + static_cast<size_t>(got));
      eof = got == 0;
    }
    return true;
  };
  for (;;) {
    if (!fill(8)) return false;
    if (buf.size() - start < 8) return true;  // trailing bytes fewer than 8 are no record
    const uint64_t len = be32At(buf, start + 4);
    if (!fill(static_cast<size_t>(8 + len))) return false;
    const size_t avail = buf.size() - start - 8;
    const size_t take = len < avail ? static_cast<size_t>(len) : avail;
    const std::string_view all(buf);
    fn(all.substr(start, 4), all.substr(start + 8, take));
    if (len >= avail && eof) return true;  // cut at the end, or ending exactly there
    start += static_cast<size_t>(8 + len);
  }
}

bool RecordFile::rewind() { return fd_ >= 0 && ::lseek(fd_, 0, SEEK_SET) == 0; }

}  // namespace marovek::Library
