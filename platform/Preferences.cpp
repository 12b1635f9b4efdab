#include "platform/Preferences.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>

namespace marovek {

namespace {

constexpr off_t kMaxFile = 16 << 20;  // a preferences file larger than this is not read

// What reading a domain's file gave: no file, its bytes, or a read that failed (no permission,
// an I/O error, a folder, a pipe or a device in its place, a file too large to be ours).
struct FileRead {
  enum { MISSING, BYTES, FAILED } got = MISSING;
  std::string bytes;
};

FileRead readSmallFile(const std::string& path) {
  FileRead out;
  // Not blocking: a pipe without a writer opens at once, and is then turned down.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    struct stat st {};
    // A link whose file is not there now still names a file that may come back.
    if ((errno != ENOENT && errno != ENOTDIR) || ::lstat(path.c_str(), &st) == 0)
      out.got = FileRead::FAILED;
    return out;
  }
  out.got = FileRead::FAILED;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxFile) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    char buf[16384];
    for (;;) {
      const ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0 && out.bytes.size() + size_t(got) <= size_t(kMaxFile)) {
        out.bytes.append(buf, size_t(got));
      } else if (got == 0) {
        out.got = FileRead::BYTES;
        break;
      } else if (got < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
  }
  if (out.got != FileRead::BYTES) out.bytes.clear();
  ::close(fd);
  return out;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

// Temporary file in the same folder, synced, then renamed over the target: a reader sees the
// old file or the new one, never a part.
bool replaceFile(const std::string& path, std::string_view data) {
  const std::filesystem::path target(path);
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  // A short temporary name, so that it fits whatever the target's name length.
  std::string temp = (target.parent_path() / ".prefs.XXXXXX").string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0644) == 0 && writeAll(fd, data) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

// Keeps a damaged file's bytes beside it as "<file>.unreadable-<UTC time>[-n]" before it is
// written over. False when they could not be kept.
bool keepAside(const std::string& path, std::string_view bytes) {
  char stamp[32];
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  for (int n = 0; n < 100; ++n) {
    const std::string to = path + ".unreadable-" + stamp + (n == 0 ? "" : "-" + std::to_string(n));
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    const bool ok = writeAll(fd, bytes) && ::fsync(fd) == 0;
    if (::close(fd) == 0 && ok) return true;
    ::unlink(to.c_str());
    return false;
  }
  return false;
}

}  // namespace

Preferences::Preferences(std::string domain, Damaged damaged)
    : domain_(std::move(domain)), damaged_(damaged) {}

std::string Preferences::path(std::string_view domain) {
  // The domain becomes one file name inside the preferences folder, never a path elsewhere.
  if (domain.empty() || domain == "." || domain == ".." ||
      domain.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
    return {};
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/Library/Preferences/" + std::string(domain) + ".plist";
}

std::optional<Preferences::Dict> Preferences::read() const {
  const std::string file = path(domain_);
  if (file.empty()) return std::nullopt;
  const FileRead f = readSmallFile(file);
  if (f.got != FileRead::BYTES) return std::nullopt;
  auto root = parse(f.bytes);
  if (!root) return std::nullopt;
  if (auto* dict = std::get_if<Dict>(&root->v)) return std::move(*dict);
  return std::nullopt;
}

std::optional<Preferences::Value> Preferences::value(std::string_view key) const {
  auto dict = read();
  if (!dict) return std::nullopt;
  for (auto it = dict->rbegin(); it != dict->rend(); ++it)
    if (it->key == key) return std::move(it->value);
  return std::nullopt;
}

std::optional<std::string> Preferences::text(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::nullopt;
  return textOf(*v);
}

bool Preferences::write(const Dict& root) const {
  const std::string file = path(domain_);
  if (file.empty()) return false;
  return replaceFile(file, serialize(Value{root}));
}

bool Preferences::set(std::string_view key, Value value) const {
  const std::string file = path(domain_);
  if (file.empty()) return false;
  Dict dict;
  const FileRead f = readSmallFile(file);
  // A file that could not be read (for a reason that may pass) is left alone rather than
  // replaced by one holding only this key.
  if (f.got == FileRead::FAILED) return false;
  if (f.got == FileRead::BYTES) {
    auto root = parse(f.bytes);
    if (auto* current = root ? std::get_if<Dict>(&root->v) : nullptr) {
      dict = std::move(*current);
    } else if (damaged_ != Damaged::keptAsideAndReplaced || !keepAside(file, f.bytes)) {
      // A damaged file of our own (cut short, not a property list) has nothing to keep but its
      // bytes: they go aside, and the domain starts anew with this key, rather than never
      // taking one. Another program's is its own to mend.
      return false;
    }
  }
  bool seen = false;
  std::erase_if(dict, [&](const Entry& e) {
    if (e.key != key) return false;
    if (seen) return true;  // later duplicates would shadow the new value
    seen = true;
    return false;
  });
  auto it = std::find_if(dict.begin(), dict.end(), [&](const Entry& e) { return e.key == key; });
  if (it != dict.end()) {
    it->value = std::move(value);
  } else {
    dict.push_back(Entry{std::string(key), std::move(value)});
  }
  return write(dict);
}

}  // namespace marovek
