#include "platform/ProcTable.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>

namespace marovek {

namespace {

// Longest file taken in; /proc entries are far smaller, a fake tree may not be.
constexpr size_t kMaxFile = 1 << 20;

std::optional<std::string> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out;
  char buf[4096];
  while (out.size() < kMaxFile) {
    in.read(buf, sizeof buf);
    out.append(buf, static_cast<size_t>(in.gcount()));
    if (!in) break;
  }
  if (in.bad()) return std::nullopt;
  if (out.size() > kMaxFile) out.resize(kMaxFile);
  return out;
}

template <typename T>
std::optional<T> number(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// "<pid> (<comm>) <state> <ppid> ...": the name may hold spaces and parentheses, so it ends
// at the last ')'.
bool parseStat(const std::string& stat, std::string& comm, pid_t& ppid) {
  auto open = stat.find('(');
  auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  comm = stat.substr(open + 1, close - open - 1);
  std::string_view rest(stat);
  rest.remove_prefix(close + 1);
  // " S 1234 ..."
  size_t a = rest.find_first_not_of(' ');
  if (a == std::string_view::npos) return false;
  size_t b = rest.find(' ', a);
  if (b == std::string_view::npos) return false;
  size_t c = rest.find_first_not_of(' ', b);
  if (c == std::string_view::npos) return false;
  size_t d = rest.find_first_of(" \n", c);
  auto v = number<pid_t>(rest.substr(c, d == std::string_view::npos ? d : d - c));
  if (!v) return false;
  ppid = *v;
  return true;
}

// The real user id from "Uid:\t<real>\t<effective>...".
std::optional<uid_t> parseUid(const std::string& status) {
  std::string_view rest(status);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.starts_with("Uid:")) continue;
    line.remove_prefix(4);
    size_t a = line.find_first_not_of(" \t");
    if (a == std::string_view::npos) return std::nullopt;
    size_t b = line.find_first_of(" \t", a);
    return number<uid_t>(line.substr(a, b == std::string_view::npos ? b : b - a));
  }
  return std::nullopt;
}

}  // namespace

std::vector<ProcTable::Entry> ProcTable::list(const std::string& root) {
  std::vector<Entry> out;
  DIR* dir = ::opendir(root.c_str());
  if (!dir) return out;
  while (dirent* de = ::readdir(dir)) {
    auto pid = number<pid_t>(de->d_name);
    if (!pid || *pid <= 0) continue;
    std::string base = root + "/" + de->d_name + "/";
    auto stat = slurp(base + "stat");
    auto status = slurp(base + "status");
    auto cmdline = slurp(base + "cmdline");
    if (!stat || !status || !cmdline) continue;  // gone meanwhile
    Entry e;
    e.pid = *pid;
    std::string comm;
    if (!parseStat(*stat, comm, e.ppid)) continue;
    auto uid = parseUid(*status);
    if (!uid) continue;
    e.uid = *uid;
    // NUL-separated arguments, normally with a final NUL.
    std::string_view rest(*cmdline);
    while (!rest.empty()) {
      size_t z = rest.find('\0');
      e.argv.emplace_back(rest.substr(0, z));
      if (z == std::string_view::npos) break;
      rest.remove_prefix(z + 1);
    }
    for (size_t i = 0; i < e.argv.size(); ++i) {
      if (i > 0) e.command += ' ';
      e.command += e.argv[i];
    }
    if (e.argv.empty()) e.command = "[" + comm + "]";
    char exe[4096];
    ssize_t n = ::readlink((base + "exe").c_str(), exe, sizeof exe);
    if (n > 0 && static_cast<size_t>(n) < sizeof exe) {
      e.exe.assign(exe, static_cast<size_t>(n));
      if (e.exe.ends_with(" (deleted)")) e.exe.resize(e.exe.size() - 10);
    }
    out.push_back(std::move(e));
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.pid < b.pid; });
  return out;
}

}  // namespace marovek
