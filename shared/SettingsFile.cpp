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
#include "shared/ControlChars.h"
#include "shared/Log.h"
#include "shared/WholeFile.h"

namespace marovek {

namespace {

// Which file a path names now: a file replaced or changed since is another.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t changedNs = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> idOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino, st.st_size,
                int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// What the last read of a path left to do before it may be written.
struct Pending {
  bool unread = false;  // else damaged: its bytes are kept aside before the first write
  std::string why;
  // The file whose bytes are kept aside already: a write that failed after keeping them, or
  // a store that read the same file again, keeps no second copy of it.
  std::optional<FileId> kept;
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

// A key from the user's file, short enough for a log line, cut on a character's edge and
// without the controls that would break the line.
std::string shown(const std::string& raw) {
  constexpr size_t MAX = 64;
  const std::string key = stripControls(raw);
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

// The file's bytes copied to `to`, created anew with the given permissions, else the file's.
bool copyTo(const std::string& path, const std::string& to, std::optional<mode_t> mode,
            std::error_code& ec) {
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (in < 0 || ::fstat(in, &st) != 0) {
    ec = {errno, std::generic_category()};
    if (in >= 0) ::close(in);
    return false;
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                         mode ? *mode : st.st_mode & 07777);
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

// A name "<path>.unreadable-…" that an earlier run gave the very file at path.
std::optional<std::string> keptBefore(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || st.st_nlink < 2) return std::nullopt;
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string prefix = nameOf(path) + ".unreadable-";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    struct stat other {};
    if (name.starts_with(prefix) && ::lstat(e.path().c_str(), &other) == 0 &&
        other.st_dev == st.st_dev && other.st_ino == st.st_ino)
      return e.path().string();
  }
  return std::nullopt;
}

// Keeps the file's bytes under a free "<path>.unreadable-<UTC>[-n]" name: a second name for
// it, which costs no room on a full disk, else (a file system without links) a copy; with the
// given permissions when there are some (the file may hold secrets). The name kept, "" when the
// file is gone meanwhile, or none.
std::optional<std::string> keepAside(const std::string& path, std::optional<mode_t> mode,
                                     std::error_code& ec) {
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
      if (::link(path.c_str(), to.c_str()) == 0) {
        if (mode) ::chmod(to.c_str(), *mode);
        return to;
      }
      if (errno == ENOENT) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::string();
      }
      if (errno == EEXIST) continue;
      linkable = false;
    }
    if (copyTo(path, to, mode, ec)) return to;
    if (ec != std::errc::file_exists) return std::nullopt;
  }
  ec = std::make_error_code(std::errc::file_exists);
  return std::nullopt;
}

std::string refusal(const std::string& path, const std::string& why) {
  return nameOf(path) + " could not be read (" + why + ") and is kept as it was";
}

std::string tooLarge() { return "больше " + std::to_string(SettingsFile::MAX_BYTES >> 20) + " МБ"; }

// Notes that the file could not be read, and says so once until it reads or the reason changes.
void unreadable(const std::string& path, const std::string& why, const SettingsFile::Log& log) {
  bool said = false;
  {
    std::lock_guard lock(pendingLock);
    Pending& p = pending()[path];
    said = p.unread && p.why == why;
    p = Pending{true, why, std::nullopt};
  }
  if (!said && log)
    log(nameOf(path) + " не прочитан (" + why + ") — не сохраняю в него, пока не прочитаю");
}

// Notes that the file holds what a store cannot take whole; its bytes are kept before a write.
void damaged(const std::string& path, const std::string& why, const SettingsFile::Log& log) {
  {
    std::lock_guard lock(pendingLock);
    Pending& p = pending()[path];
    std::optional<FileId> kept;
    if (!p.unread && p.kept && idOf(path) == p.kept) kept = p.kept;
    p = Pending{false, why, kept};
  }
  if (log) log(nameOf(path) + " прочитан не весь (" + why + ") — перед записью отложу его копию");
}

// Nothing waits for the path's next write: it read whole, is not there, or was written.
void settle(const std::string& path) {
  std::lock_guard lock(pendingLock);
  pending().erase(path);
}

// The file's bytes when it read whole; otherwise what it is, noted for its next write.
std::optional<std::string> bytesOf(const std::string& path, const SettingsFile::Log& log) {
  WholeFile f = WholeFile::read(path, SettingsFile::MAX_BYTES);
  switch (f.got) {
    case WholeFile::Got::bytes:
      return std::move(f.bytes);
    case WholeFile::Got::absent:
      settle(path);
      break;
    case WholeFile::Got::failed:
      unreadable(path, f.why, log);
      break;
    case WholeFile::Got::tooLarge:
      damaged(path, tooLarge(), log);
      break;
  }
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
  auto text = bytesOf(path, log);
  if (!text) return std::nullopt;
  std::string why;
  std::optional<JS> value;
  if (!utf8(*text)) {
    why = "не UTF-8";
  } else if (value = JS::parse(*text); !value) {
    why = "не JSON";
  } else if (check) {
    why = check(*value);
  }
  if (why.empty()) {
    settle(path);
  } else {
    damaged(path, why, log);
  }
  return value;
}

std::optional<std::string> SettingsFile::text(const std::string& path, const Log& log) {
  auto text = bytesOf(path, log);
  if (text) settle(path);
  return text;
}

bool SettingsFile::unread(const std::string& path) { return notRead(path).has_value(); }

std::optional<std::string> SettingsFile::notRead(const std::string& path) {
  std::lock_guard lock(pendingLock);
  auto it = pending().find(path);
  if (it == pending().end() || !it->second.unread) return std::nullopt;
  return refusal(path, it->second.why);
}

bool SettingsFile::write(const std::string& path, std::string_view text, std::string* error,
                         const Writing& how) {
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
        const WholeFile now = WholeFile::read(path, MAX_BYTES);
        if (now.got == WholeFile::Got::failed) return fail(refusal(path, now.why));
      }
      const auto id = idOf(path);
      if (id && id != it->second.kept) {
        std::optional<std::string> aside = keptBefore(path);
        const bool before = aside.has_value();
        if (!aside) aside = keepAside(path, how.mode, ec);
        if (!aside)
          return fail(nameOf(path) + " could not be read whole and could not be kept aside (" +
                      ec.message() + ")");
        it->second.kept = id;
        // The store that read it may be gone by now: the process's own log says it then.
        if (!before && !aside->empty()) {
          const std::string line = nameOf(path) + " отложен как " + nameOf(*aside);
          if (how.log) {
            how.log(line);
          } else {
            marovek::Log::line(line);
          }
        }
      }
    }
  }
  if (!AtomicFile::write(path, text, how.mode, &ec)) return fail(ec.message());
  // Only a file that is written is done with: until then its copy stays the one kept.
  settle(path);
  return true;
}

}  // namespace marovek
