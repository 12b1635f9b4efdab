#include "shared/AtomicFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <optional>

#include "platform/ProcTable.h"

namespace marovek {

namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

bool report(std::error_code* out, std::error_code ec) {
  if (out) *out = ec;
  return false;
}

// Directory part of path ("." when it has none) and a unique temporary name beside it.
std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string tempName(const std::string& path, unsigned attempt) {
  static std::atomic<unsigned> counter{0};
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  // Cut long names so the temporary still fits the file-name limit of 255 bytes.
  std::string base = (slash == std::string::npos ? path : path.substr(slash + 1)).substr(0, 200);
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, ".tmp-%d-%u-%u", static_cast<int>(::getpid()),
                counter.fetch_add(1), attempt);
  return dir + "." + base + suffix;
}

// The writer's process id of a name that tempName() made, or -1.
pid_t writerOf(std::string_view name) {
  if (name.size() < 2 || name[0] != '.') return -1;
  const auto at = name.rfind(".tmp-");
  if (at == std::string_view::npos || at == 0) return -1;
  std::string_view rest = name.substr(at + 5);
  long long pid = -1;
  int numbers = 0;
  while (!rest.empty()) {
    size_t digits = 0;
    long long v = 0;
    while (digits < rest.size() && digits < 10 && rest[digits] >= '0' && rest[digits] <= '9')
      v = v * 10 + (rest[digits++] - '0');
    if (digits == 0) return -1;
    if (numbers++ == 0) pid = v;
    rest.remove_prefix(digits);
    if (rest.empty()) break;
    if (rest[0] != '-') return -1;
    rest.remove_prefix(1);
    if (rest.empty()) return -1;
  }
  return numbers == 3 && pid > 0 && pid <= std::numeric_limits<pid_t>::max() ? pid_t(pid) : -1;
}

// Whether the writer named by a temporary may still be writing it: a process runs under its id
// and started before the temporary was last written. One that started later only got the id
// again (after a reboot, or once the ids wrapped around); a second is allowed for start times
// read to the second.
bool mayBeWriting(pid_t pid, const struct stat& temporary) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  const std::optional<double> started = ProcTable::startMs(pid);
  if (!started) return true;
  const double written = static_cast<double>(temporary.st_mtim.tv_sec) * 1000.0 +
                         static_cast<double>(temporary.st_mtim.tv_nsec) / 1e6;
  return *started <= written + 1000.0;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

bool AtomicFile::write(const std::string& path, std::string_view data, std::optional<mode_t> mode,
                       std::error_code* error) {
  if (path.empty() || path.back() == '/')
    return report(error, std::make_error_code(std::errc::invalid_argument));

  std::string temp;
  int fd = -1;
  for (unsigned attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = tempName(path, attempt);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode ? *mode : 0666);
    if (fd < 0 && errno != EEXIST) return report(error, lastError());
  }
  if (fd < 0) return report(error, lastError());

  auto abandon = [&](std::error_code ec) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return report(error, ec);
  };
  // The umask may have narrowed the mode; a requested mode is exact, and set before any
  // byte of a secret reaches the disk.
  if (mode && ::fchmod(fd, *mode) != 0) return abandon(lastError());
  if (!writeAll(fd, data) || ::fsync(fd) != 0) return abandon(lastError());
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return abandon(lastError());
  if (::rename(temp.c_str(), path.c_str()) != 0) return abandon(lastError());

  // Make the rename itself durable; the new file is in place either way.
  int dir = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

int AtomicFile::removeStale(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return 0;
  int removed = 0;
  while (const dirent* e = ::readdir(dir)) {
    const pid_t pid = writerOf(e->d_name);
    if (pid < 0) continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    if (mayBeWriting(pid, st)) continue;
    if (::unlinkat(::dirfd(dir), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

}  // namespace marovek
