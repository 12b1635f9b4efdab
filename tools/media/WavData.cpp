#include "tools/media/WavData.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <system_error>

#include "tools/media/MediaError.h"

namespace marovek {
namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads exactly n bytes at off; a short file is not an error here, the caller sized n from
// the file's length.
void readAt(int fd, void* buf, std::size_t n, off_t off, const std::string& path) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t got = ::pread(fd, p, n, off);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::system_error(errno, std::generic_category(), path);
    if (got == 0) throw std::system_error(EIO, std::generic_category(), path);
    p += got;
    n -= static_cast<std::size_t>(got);
    off += got;
  }
}

}  // namespace

std::vector<int16_t> readWavData(const std::string& path, std::size_t maxBytes) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) throw std::system_error(errno, std::generic_category(), path);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) throw std::system_error(errno, std::generic_category(), path);
  const std::uint64_t length = static_cast<std::uint64_t>(st.st_size);

  // The RIFF/WAVE header itself is not checked; chunks start at 12.
  std::uint64_t off = 12;
  while (off + 8 <= length) {
    unsigned char head[8];
    readAt(f.fd, head, 8, static_cast<off_t>(off), path);
    const std::uint64_t size = std::uint64_t(head[4]) | std::uint64_t(head[5]) << 8 |
                               std::uint64_t(head[6]) << 16 | std::uint64_t(head[7]) << 24;
    if (head[0] == 'd' && head[1] == 'a' && head[2] == 't' && head[3] == 'a') {
      const std::uint64_t usable = std::min(size, length - (off + 8));
      if (usable > maxBytes) throw MediaError("файл слишком длинный для декодирования");
      std::vector<int16_t> pcm(static_cast<std::size_t>(usable / 2));
      if (!pcm.empty()) {
        readAt(f.fd, pcm.data(), pcm.size() * 2, static_cast<off_t>(off + 8), path);
        if constexpr (std::endian::native == std::endian::big) {
          for (auto& s : pcm) s = static_cast<int16_t>(__builtin_bswap16(static_cast<uint16_t>(s)));
        }
      }
      return pcm;
    }
    off += 8 + size + (size & 1);
  }
  throw MediaError("нет data в WAV");
}

}  // namespace marovek
