#include "platform/Preferences.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace marovek {

namespace {

constexpr off_t kMaxFile = 16 << 20;  // a preferences file larger than this is not read

std::optional<std::string> readSmallFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxFile) {
    std::string bytes;
    char buf[16384];
    for (;;) {
      const ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0 && bytes.size() + size_t(got) <= size_t(kMaxFile)) {
        bytes.append(buf, size_t(got));
      } else if (got == 0) {
        out = std::move(bytes);
        break;
      } else if (got < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
  }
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

}  // namespace

Preferences::Preferences(std::string domain) : domain_(std::move(domain)) {}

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
  const auto bytes = readSmallFile(file);
  if (!bytes) return std::nullopt;
  auto root = parse(*bytes);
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
  if (::access(file.c_str(), F_OK) == 0) {
    // An existing file that cannot be read as a dictionary is left alone rather than replaced
    // by one holding only this key.
    auto current = read();
    if (!current) return false;
    dict = std::move(*current);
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
