#include "shared/WholeFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace marovek {

WholeFile WholeFile::read(const std::string& path, std::uintmax_t maxBytes) {
  WholeFile out;
  auto failed = [&](const std::string& why) {
    out.got = Got::failed;
    out.bytes.clear();
    out.why = why;
  };
  // Not blocking: a pipe without a writer opens at once, and is then turned down.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    struct stat st {};
    if (error == ENOENT && ::lstat(path.c_str(), &st) == 0) {
      // A link whose file is not there now (a share not mounted yet) still names it.
      failed("a link to a missing file");
    } else if (error != ENOENT && error != ENOTDIR) {
      // A folder on the way that is a file holds no file either.
      failed(std::strerror(error));
    }
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    failed(std::strerror(errno));
  } else if (S_ISDIR(st.st_mode)) {
    failed(std::strerror(EISDIR));
  } else if (!S_ISREG(st.st_mode)) {
    failed("not a regular file");
  } else if (std::uintmax_t(st.st_size) > maxBytes) {
    out.got = Got::tooLarge;
  } else {
    // A plain file is read as any other reader reads it (a network share may tell the two
    // modes apart).
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    out.got = Got::bytes;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        failed(std::strerror(errno));
        break;
      }
      out.bytes.append(buf, size_t(n));
      // A file that grows while it is read is no smaller for it.
      if (out.bytes.size() > maxBytes) {
        out.got = Got::tooLarge;
        out.bytes.clear();
        break;
      }
    }
  }
  ::close(fd);
  return out;
}

}  // namespace marovek
