#include "shared/SettingsFile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

#include "shared/AtomicFile.h"

namespace marovek {

namespace {

// Files that could not be read nor kept aside: writing them would lose what they hold.
std::mutex blockedLock;
std::set<std::string>& blocked() {
  static auto* paths = new std::set<std::string>;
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

// Renames the file to a free "<path>.unreadable-<UTC>[-n]" name; the new path, or none.
std::optional<std::string> keepAside(const std::string& path, std::error_code& ec) {
  char stamp[32];
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  const std::string base = path + ".unreadable-" + stamp;
  for (int n = 0; n < 100; ++n) {
    const std::string to = n == 0 ? base : base + "-" + std::to_string(n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return to;
    if (errno != EEXIST) break;
  }
  ec = {errno, std::generic_category()};
  return std::nullopt;
}

}  // namespace

std::string SettingsFile::anObject(const JS& v) {
  return v.object() ? std::string() : "не объект JSON";
}

std::optional<JS> SettingsFile::read(const std::string& path, const Check& check, const Log& log) {
  {
    std::lock_guard lock(blockedLock);
    blocked().erase(path);
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // No file there (a folder on the way that is a file holds none either): nothing to keep.
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
    return std::nullopt;
  std::string why;
  std::optional<JS> value;
  if (ec) {
    why = ec.message();
  } else if (size > MAX_BYTES) {
    why = "больше " + std::to_string(MAX_BYTES >> 20) + " МБ";
  } else {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    if (!in || in.bad()) {
      why = std::strerror(errno ? errno : EIO);
    } else if (const std::string s = text.str(); !utf8(s)) {
      why = "не UTF-8";
    } else if (value = JS::parse(s); !value) {
      why = "не JSON";
    } else if (check) {
      why = check(*value);
    }
  }
  if (why.empty()) return value;

  const std::string name = nameOf(path);
  if (auto aside = keepAside(path, ec)) {
    if (log) log(name + " не прочитан (" + why + "), отложен как " + nameOf(*aside));
  } else {
    std::lock_guard lock(blockedLock);
    blocked().insert(path);
    if (log)
      log(name + " не прочитан (" + why + ") и не отложен (" + ec.message() +
          ") — сохранять в него не буду");
  }
  return value;
}

bool SettingsFile::write(const std::string& path, std::string_view text, std::string* error) {
  auto fail = [&](std::string why) {
    if (error) *error = std::move(why);
    return false;
  };
  {
    std::lock_guard lock(blockedLock);
    if (blocked().contains(path))
      return fail(nameOf(path) + " could not be read and is kept as it was");
  }
  std::error_code ec;
  const auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0)
    std::filesystem::create_directories(path.substr(0, slash), ec);
  if (ec) return fail(ec.message());
  if (!AtomicFile::write(path, text, std::nullopt, &ec)) return fail(ec.message());
  return true;
}

}  // namespace marovek
