/*
 * Turns the text files of a /proc tree into process entries. A listing first collects the numeric
 * folder names, then reads and parses each process in turn, while the search by name looks at the
 * small comm file first and reads the rest only on a match. A process can end between two steps,
 * so a needed file that does not open or parse drops that process and the others still come
 * through. Start times are clock ticks added to the boot time, which is cached per root under a
 * mutex.
 */
#include "platform/ProcTable.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>

namespace marovek {

namespace {

// Longest file taken in; /proc entries are far smaller, a fake tree may not be.
constexpr size_t kMaxFile = 1 << 20;

// Read in chunks to the end, since files in /proc report a size of 0. An empty file gives an empty
// string, which differs from nullopt: the cmdline of a kernel thread is empty, yet the process is
// listed.
std::optional<std::string> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out;
  char buf[4096];
  while (out.size() < kMaxFile) {
    in.read(buf, sizeof buf);
    out.append(buf, static_cast<size_t>(in.gcount()));
    // The last, short read sets eof and fail together, so its bytes are appended before this test.
    if (!in) break;
  }
  if (in.bad()) return std::nullopt;
  if (out.size() > kMaxFile) out.resize(kMaxFile);
  return out;
}

// The whole text has to be the number: "12a", " 12" and "" give nullopt, as does a value too large
// for T.
template <typename T>
std::optional<T> number(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// "<pid> (<comm>) <state> <ppid> ... <starttime (field 22)> ...": the name may hold spaces
// and parentheses, so it ends at the last ')'.
bool parseStat(const std::string& stat, std::string& comm, pid_t& ppid,
               std::optional<unsigned long long>& startTicks) {
  // With "7 (a) b) S 1" the parentheses are at 2 and 7, so the name is the 4 characters "a) b".
  auto open = stat.find('(');
  auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  comm = stat.substr(open + 1, close - open - 1);
  std::string_view rest(stat);
  rest.remove_prefix(close + 1);
  // Fields from the state (field 3) on, blank-separated.
  std::vector<std::string_view> fields;
  // Index i holds field i + 3, so the parent pid (field 4) is at 1 and the start time (field 22)
  // at 19; 20 fields are enough.
  while (fields.size() < 20) {
    size_t a = rest.find_first_not_of(" \n");
    if (a == std::string_view::npos) break;
    size_t b = rest.find_first_of(" \n", a);
    fields.push_back(rest.substr(a, b == std::string_view::npos ? b : b - a));
    rest = b == std::string_view::npos ? std::string_view() : rest.substr(b);
  }
  if (fields.size() < 2) return false;
  auto v = number<pid_t>(fields[1]);
  if (!v) return false;
  ppid = *v;
  startTicks = fields.size() > 19 ? number<unsigned long long>(fields[19]) : std::nullopt;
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

// Start time in ms since 1970 of a process started `ticks` clock ticks after the boot; 0 when
// either is unknown.
double startOf(std::optional<unsigned long long> ticks, double boot) {
  static const long hz = ::sysconf(_SC_CLK_TCK);
  if (!ticks || boot <= 0 || hz <= 0) return 0;
  // At 100 ticks a second, 250 ticks are 2500 ms after the boot.
  return boot + static_cast<double>(*ticks) * 1000.0 / static_cast<double>(hz);
}

// One process, read whole; none when it vanished or does not parse.
std::optional<ProcTable::Entry> readEntry(const std::string& root, pid_t pid, double boot) {
  std::string base = root + "/" + std::to_string(pid) + "/";
  auto stat = slurp(base + "stat");
  auto status = slurp(base + "status");
  auto cmdline = slurp(base + "cmdline");
  if (!stat || !status || !cmdline) return std::nullopt;  // gone meanwhile
  ProcTable::Entry e;
  e.pid = pid;
  std::optional<unsigned long long> ticks;
  if (!parseStat(*stat, e.name, e.ppid, ticks)) return std::nullopt;
  auto uid = parseUid(*status);
  if (!uid) return std::nullopt;
  e.uid = *uid;
  e.startMs = startOf(ticks, boot);
  char exe[4096];
  ssize_t n = ::readlink((base + "exe").c_str(), exe, sizeof exe);
  // readlink adds no final NUL and cuts a long path silently. A result that fills the buffer may
  // have been cut, so exe then stays empty.
  if (n > 0 && static_cast<size_t>(n) < sizeof exe) {
    e.exe.assign(exe, static_cast<size_t>(n));
    if (e.exe.ends_with(" (deleted)")) e.exe.resize(e.exe.size() - 10);
  }
  // NUL-separated arguments, normally with a final NUL.
  std::string_view rest(*cmdline);
  // An argument ends at its NUL, so after the final one nothing is left and no empty argument is
  // added, while an empty one between two NULs is kept.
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
  if (e.argv.empty()) e.command = "[" + e.name + "]";
  return e;
}

// The pids under root, ascending.
std::vector<pid_t> pids(const std::string& root) {
  std::vector<pid_t> out;
  DIR* dir = ::opendir(root.c_str());
  if (!dir) return out;
  while (dirent* de = ::readdir(dir)) {
    // Names such as "." or "self" are not numbers and drop out here.
    auto pid = number<pid_t>(de->d_name);
    if (pid && *pid > 0) out.push_back(*pid);
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

double ProcTable::bootMs(const std::string& root) {
  static std::mutex mu;
  static std::map<std::string, double> known;
  // Held while reading too, so threads that ask together find the value the first one stored.
  std::lock_guard<std::mutex> lock(mu);
  if (auto it = known.find(root); it != known.end()) return it->second;
  double ms = 0;
  if (auto stat = slurp(root + "/stat")) {
    std::string_view rest(*stat);
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (!line.starts_with("btime ")) continue;
      if (auto v = number<long long>(line.substr(6))) ms = static_cast<double>(*v) * 1000.0;
      break;
    }
  }
  // A tree without a boot time may gain one; only a found one is kept.
  if (ms > 0) known.emplace(root, ms);
  return ms;
}

std::optional<double> ProcTable::startMs(pid_t pid, const std::string& root) {
  auto stat = slurp(root + "/" + std::to_string(pid) + "/stat");
  std::string comm;
  pid_t ppid = 0;
  std::optional<unsigned long long> ticks;
  if (!stat || !parseStat(*stat, comm, ppid, ticks)) return std::nullopt;
  const double ms = startOf(ticks, bootMs(root));
  // 0 is how startOf says unknown; callers here get nullopt instead.
  if (ms <= 0) return std::nullopt;
  return ms;
}

std::vector<ProcTable::Entry> ProcTable::list(const std::string& root) {
  std::vector<Entry> out;
  const double boot = bootMs(root);
  for (pid_t pid : pids(root))
    if (auto e = readEntry(root, pid, boot)) out.push_back(std::move(*e));
  return out;
}

std::vector<ProcTable::Entry> ProcTable::byName(std::string_view name, const std::string& root) {
  std::vector<Entry> out;
  std::string path;
  for (pid_t pid : pids(root)) {
    path = root;
    path += '/';
    path += std::to_string(pid);
    path += "/comm";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0) continue;
    std::string_view comm(buf, static_cast<size_t>(n));
    if (comm.ends_with('\n')) comm.remove_suffix(1);
    if (comm != name) continue;
    // Between the two reads the pid may have gone to another process, or the process may have
    // changed its name, so the name from stat is compared again.
    if (auto e = readEntry(root, pid, bootMs(root)); e && e->name == name)
      out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace marovek
