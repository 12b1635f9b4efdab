#include "shared/SettingsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "shared/AtomicFile.h"
#include "shared/Log.h"

namespace marovek {

namespace {

// What the last read of a path left to do before it may be written.
struct Pending {
  bool unread = false;  // else damaged: its bytes are kept aside before the first write
  std::string why;
};

std::mutex pendingLock;
std::map<std::string, Pending>& pending() {
  static auto* paths = new std::map<std::string, Pending>;
  return *paths;
}

std::string nameOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    uint32_t c = len == 1 ? b : b & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      const auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) return false;
      c = (c << 6) | (cb & 0x3F);
    }
    // Overlong forms, surrogates and code points past the last plane are not UTF-8.
    static constexpr uint32_t LEAST[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < LEAST[len] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return false;
    i += len;
  }
  return true;
}

// A key from the user's file, short enough for a log line and cut on a character's edge.
std::string shown(const std::string& key) {
  constexpr size_t MAX = 64;
  if (key.size() <= MAX) return "«" + key + "»";
  size_t end = MAX;
  while (end > 0 && (static_cast<unsigned char>(key[end]) & 0xC0) == 0x80) --end;
  return "«" + key.substr(0, end) + "…»";
}

std::string leftOut(const std::vector<std::string>& names) {
  std::string out = "не того типа, пропущено: ";
  for (size_t i = 0; i < names.size() && i < 3; ++i) out += (i ? ", " : "") + names[i];
  if (names.size() > 3) out += " и ещё " + std::to_string(names.size() - 3);
  return out;
}

// 0 when the file reads to its end now (or is gone), else why not.
int readable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : errno;
  char buf[65536];
  int error = 0;
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno != EINTR) {
      error = errno;
      break;
    }
  }
  ::close(fd);
  return error;
}

// The file's bytes copied to `to`, created anew with the file's permissions.
bool copyTo(const std::string& path, const std::string& to, std::error_code& ec) {
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (in < 0 || ::fstat(in, &st) != 0) {
    ec = {errno, std::generic_category()};
    if (in >= 0) ::close(in);
    return false;
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    ec = {errno, std::generic_category()};
    ::close(in);
    return false;
  }
  bool ok = true;
  char buf[65536];
  for (ssize_t n; ok && (n = ::read(in, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    for (ssize_t done = 0; ok && done < n;) {
      const ssize_t w = ::write(out, buf + done, size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0)
        ok = false;
      else
        done += w;
    }
  }
  if (ok && ::fsync(out) != 0) ok = false;
  if (!ok) ec = {errno ? errno : EIO, std::generic_category()};
  ::close(out);
  ::close(in);
  if (!ok) ::unlink(to.c_str());
  return ok;
}

// Keeps the file's bytes under a free "<path>.unreadable-<UTC>[-n]" name: a second name for
// it, which costs no room on a full disk, else (a file system without links) a copy. The name
// kept, "" when the file is gone meanwhile, or none.
std::optional<std::string> keepAside(const std::string& path, std::error_code& ec) {
  char stamp[32];
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  const std::string base = path + ".unreadable-" + stamp;
  bool linkable = true;
  for (int n = 0; n < 100; ++n) {
    const std::string to = n == 0 ? base : base + "-" + std::to_string(n);
    if (linkable) {
      if (::link(path.c_str(), to.c_str()) == 0) return to;
      if (errno == ENOENT) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::string();
      }
      if (errno == EEXIST) continue;
      linkable = false;
    }
    if (copyTo(path, to, ec)) return to;
    if (ec != std::errc::file_exists) return std::nullopt;
  }
  ec = std::make_error_code(std::errc::file_exists);
  return std::nullopt;
}

}  // namespace

std::string SettingsFile::anObject(JS& v) {
  if (v.object()) return {};
  v = JS(JS::Object{});
  return "не объект JSON";
}

SettingsFile::Check SettingsFile::members(std::function<bool(const JS&)> fits) {
  return [fits = std::move(fits)](JS& v) -> std::string {
    if (!v.object()) {
      v = JS(JS::Object{});
      return "не объект JSON";
    }
    JS::Object kept;
    std::vector<std::string> bad;
    for (const auto& [key, e] : *v.object()) {
      if (fits(e))
        kept.emplace_back(key, e);
      else
        bad.push_back(shown(key));
    }
    if (bad.empty()) return {};
    v = JS(std::move(kept));
    return leftOut(bad);
  };
}

SettingsFile::Check SettingsFile::elements(std::function<bool(const JS&)> fits) {
  return [fits = std::move(fits)](JS& v) -> std::string {
    if (!v.array()) {
      v = JS(JS::Array{});
      return "не массив JSON";
    }
    JS::Array kept;
    std::vector<std::string> bad;
    for (size_t i = 0; i < v.array()->size(); ++i) {
      const JS& e = (*v.array())[i];
      if (fits(e))
        kept.push_back(e);
      else
        bad.push_back("№" + std::to_string(i + 1));
    }
    if (bad.empty()) return {};
    v = JS(std::move(kept));
    return leftOut(bad);
  };
}

void SettingsFile::addMissing(JS& mine, const JS& theirs) {
  if (!theirs.object()) return;
  JS::Object merged = mine.object() ? *mine.object() : JS::Object{};
  for (const auto& [key, e] : *theirs.object()) {
    bool held = false;
    for (const auto& m : merged) held = held || m.first == key;
    if (!held) merged.emplace_back(key, e);
  }
  mine = JS(std::move(merged));
}

std::optional<JS> SettingsFile::read(const std::string& path, const Check& check, const Log& log) {
  const std::string name = nameOf(path);
  // A reason that may pass: nothing of the file is taken and it is not written over.
  auto unreadable = [&](int error) -> std::optional<JS> {
    const std::string why = std::strerror(error);
    {
      std::lock_guard lock(pendingLock);
      pending()[path] = Pending{true, why};
    }
    if (log) log(name + " не прочитан (" + why + ") — не сохраняю в него, пока не прочитаю");
    return std::nullopt;
  };

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // No file there (a folder on the way that is a file holds none either): nothing to keep.
    if (errno == ENOENT || errno == ENOTDIR) {
      std::lock_guard lock(pendingLock);
      pending().erase(path);
      return std::nullopt;
    }
    return unreadable(errno);
  }
  std::string text;
  std::string why;
  struct stat st {};
  int error = 0;
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else if (S_ISDIR(st.st_mode)) {
    error = EISDIR;
  } else if (std::uintmax_t(st.st_size) > MAX_BYTES) {
    why = "больше " + std::to_string(MAX_BYTES >> 20) + " МБ";
  } else {
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        error = errno;
        break;
      }
      text.append(buf, size_t(n));
      if (text.size() > MAX_BYTES) {
        why = "больше " + std::to_string(MAX_BYTES >> 20) + " МБ";
        break;
      }
    }
  }
  ::close(fd);
  if (error) return unreadable(error);

  std::optional<JS> value;
  if (!why.empty()) {
  } else if (!utf8(text)) {
    why = "не UTF-8";
  } else if (value = JS::parse(text); !value) {
    why = "не JSON";
  } else if (check) {
    why = check(*value);
  }
  {
    std::lock_guard lock(pendingLock);
    if (why.empty()) {
      pending().erase(path);
      return value;
    }
    pending()[path] = Pending{false, why};
  }
  if (log) log(name + " прочитан не весь (" + why + ") — перед записью отложу его копию");
  return value;
}

bool SettingsFile::unread(const std::string& path) {
  std::lock_guard lock(pendingLock);
  auto it = pending().find(path);
  return it != pending().end() && it->second.unread;
}

bool SettingsFile::write(const std::string& path, std::string_view text, std::string* error) {
  auto fail = [&](std::string why) {
    if (error) *error = std::move(why);
    return false;
  };
  std::error_code ec;
  const auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0)
    std::filesystem::create_directories(path.substr(0, slash), ec);
  if (ec) return fail(ec.message());
  {
    std::lock_guard lock(pendingLock);
    auto it = pending().find(path);
    if (it != pending().end()) {
      // A file not read before is written over only once it reads now, its bytes kept: the
      // store did not take what it holds.
      if (it->second.unread) {
        if (const int e = readable(path))
          return fail(nameOf(path) + " could not be read (" + std::strerror(e) +
                      ") and is kept as it was");
      }
      auto aside = keepAside(path, ec);
      if (!aside)
        return fail(nameOf(path) + " could not be read whole and could not be kept aside (" +
                    ec.message() + ")");
      // The store that read it may be gone by now: the process's own log says it.
      if (!aside->empty()) marovek::Log::line(nameOf(path) + " отложен как " + nameOf(*aside));
      pending().erase(it);
    }
  }
  if (!AtomicFile::write(path, text, std::nullopt, &ec)) return fail(ec.message());
  return true;
}

}  // namespace marovek
