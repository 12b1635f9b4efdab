/*
 * Finds, replaces, starts and ends copies of the app's bundle, and reads the Info.plist values
 * that tell them apart. Small readers of paths and builds feed the larger steps: place copies next
 * to the target and renames into position, strayCopies walks folders for trashStrayCopies, and
 * quitOtherCopies goes from a process scan to pidfds and signals. No state is kept between calls;
 * disk and process table are read anew. After relaunch the caller has to exit, because the shell
 * it leaves behind waits for that.
 */
#include "tools/app/Updates.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "platform/Preferences.h"
#include "platform/ProcTable.h"
#include "platform/Spawn.h"
#include "tools/app/Files.h"
#include "tools/app/Keys.h"

#ifndef MAROVEK_UPDATE_SITE
#define MAROVEK_UPDATE_SITE "https://marovek.example/marovek"
#endif

namespace marovek::app {

namespace fs = std::filesystem;

namespace {

std::string infoText(const std::string& bundle, const std::string& key) {
  return Updates::infoValue(readWhole(bundle + "/Info.plist"), key);
}

// A random version 4 UUID: the masks force the third group to start with 4 and the fourth with 8,
// 9, A or B. place uses it so that its temporary names don't collide.
std::string uuid() {
  std::random_device rd;
  std::mt19937_64 g((uint64_t(rd()) << 32) ^ rd());
  uint64_t a = g(), b = g();
  a = (a & 0xFFFFFFFFFFFF0FFFull) | 0x4000;
  b = (b & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;
  // 32 digits, four hyphens and the closing zero take 37 bytes.
  char buf[40];
  snprintf(buf, sizeof buf, "%08X-%04X-%04X-%04X-%012llX", unsigned(a >> 32),
           unsigned((a >> 16) & 0xFFFF), unsigned(a & 0xFFFF), unsigned(b >> 48),
           static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
  return buf;
}

// Works byte by byte, so a space becomes %20 and a two-byte UTF-8 letter becomes two escapes.
std::string percent(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += char(c);
    } else {
      char buf[4];
      snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

void pidfdSignal(int fd, int sig) { syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0); }

// A pidfd turns readable when its process terminates. The zero timeout makes this a check, not a
// wait; a failed poll counts as still running.
bool ended(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

std::string resolvedExe(pid_t pid, const std::string& proc) {
  std::error_code ec;
  fs::path p = fs::read_symlink(proc + "/" + std::to_string(pid) + "/exe", ec);
  if (ec) return "";
  std::string s = p.string();
  // Linux adds this suffix to the link once the running program's file is unlinked. Without
  // cutting it, a process whose bundle was replaced would not match its own path.
  const std::string deleted = " (deleted)";
  if (s.ends_with(deleted)) s.resize(s.size() - deleted.size());
  return s;
}

// A handle on a process that is still the one picked: the program is checked again after the
// pidfd is open, so a reused pid is never signalled.
int handle(pid_t pid, const std::string& exe, const std::string& proc) {
  int fd = pidfdOpen(pid);
  if (fd < 0) return -1;
  if (resolvedExe(pid, proc) != exe) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Ends processes: SIGTERM, then SIGKILL for those still there after `graceMs`.
void endAll(const std::vector<int>& fds, int graceMs, const std::function<void(int)>& spin) {
  // All get the signal before any waiting, so they share one grace period. An empty list returns
  // without calling spin, and the descriptors stay open for the caller to close.
  for (int fd : fds) pidfdSignal(fd, SIGTERM);
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
  auto allEnded = [&] {
    for (int fd : fds)
      if (!ended(fd)) return false;
    return true;
  };
  while (!allEnded() && std::chrono::steady_clock::now() < end) spin(100);
  // Sent without waiting for the result: a process may still be going down when this returns.
  for (int fd : fds)
    if (!ended(fd)) pidfdSignal(fd, SIGKILL);
}

}  // namespace

const char* Updates::arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

std::string Updates::site() { return MAROVEK_UPDATE_SITE; }

std::string Updates::installed(const std::string& home) {
  return home + "/Applications/MAROVEK Helper";
}

std::string Updates::bundle() {
  std::error_code ec;
  fs::path exe = fs::canonical("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

bool Updates::insideApplications(const std::string& bundle, const std::string& home) {
  // The closing slash matters: $HOME/ApplicationsOld must not match. This compares text only, so
  // both paths need the same spelling.
  return bundle.starts_with(home + "/Applications/");
}

bool Updates::developmentBuild(const std::string& bundle) {
  std::error_code ec;
  return fs::exists(fs::path(bundle).parent_path() / "CMakeCache.txt", ec);
}

std::string Updates::installedVersion(const std::string& bundle) {
  return infoText(bundle, "CFBundleShortVersionString") + " (" +
         infoText(bundle, "CFBundleVersion") + ")";
}

int64_t Updates::buildNumber(const std::string& bundle) {
  return buildOf(infoText(bundle, "CFBundleVersion"));
}

int64_t Updates::buildOf(const std::string& t) {
  // 18 digits reach at most 999999999999999999, which fits int64_t, so stoll cannot throw. "1.2"
  // and "-5" contain other characters and give 0.
  if (t.empty() || t.size() > 18 || t.find_first_not_of("0123456789") != std::string::npos)
    return 0;
  return std::stoll(t);
}

std::string Updates::infoValue(std::string_view plist, const std::string& key) {
  auto v = Preferences::parse(plist);
  auto* d = v ? std::get_if<Preferences::Dict>(&v->v) : nullptr;
  if (!d) return "";
  std::string out;
  // There is no early exit: with a repeated key the last entry decides, and it gives an empty text
  // if it isn't a string.
  for (const auto& e : *d)
    if (e.key == key) {
      auto* t = std::get_if<std::string>(&e.value.v);
      out = t ? *t : "";
    }
  return out;
}

bool Updates::isCopy(const std::string& folder) {
  std::string exe = folder + "/" + PROGRAM;
  struct stat st;
  // lstat doesn't follow links, so a linked program doesn't make its folder a copy. The plist is
  // parsed only for folders that pass this check, which keeps the walk in strayCopies cheap.
  if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
    return false;
  return infoText(folder, "CFBundleIdentifier") == IDENTIFIER;
}

std::string Updates::updateUrl(const std::string& firstLanguage, const std::string& bundle) {
  // The raw text is sent, not the number from buildNumber. Build "12" with "ru-RU" on x86_64 gives
  // /ru/update?build=12&arch=x86_64 after the site.
  const std::string text = infoText(bundle, "CFBundleVersion");
  const std::string build = text.empty() ? std::string(1, '0') : text;
  bool ru = firstLanguage.rfind("ru", 0) == 0;
  return site() + (ru ? "/ru/update" : "/update") + "?build=" + percent(build) +
         "&arch=" + arch();
}

Updates::RunResult Updates::run(const std::string& tool, const std::vector<std::string>& args) {
  int fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of started programs; the tool gets just the
  // duplicates on 1 and 2. A failure here or in the start leaves status at -1.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  Spawn::Options o;
  o.open(0, "/dev/null", O_RDONLY).dup(fds[1], 1).dup(fds[1], 2);
  pid_t pid = Spawn::start(tool, args, o);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return {};
  }
  // Our write end is closed by now, otherwise read would never report the end. Output is drained
  // before waitpid, since a tool blocked on a full pipe would never exit.
  RunResult r;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.out.append(buf, size_t(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Shell convention for signals: a tool killed by SIGKILL (9) gives 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

std::string Updates::destination(const std::string& running, const std::string& home) {
  return insideApplications(running, home) ? running : installed(home);
}

int Updates::systemRename(const std::string& from, const std::string& to, unsigned flags) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0 ? 0 : errno;
}

std::string Updates::place(const std::string& source, const std::string& destination,
                           const Rename& rename) {
  fs::path dest(destination);
  std::string parent = dest.parent_path().string();
  std::error_code ec;
  fs::create_directories(parent, ec);
  // A sibling of the destination, so the renames below stay within one directory. The slow copy
  // goes to this name first, and the destination is untouched until it is complete.
  std::string temp = parent + "/.MAROVEK Helper " + uuid();
  RunResult copy = run("/bin/cp", {"-a", "--", source, temp});
  if (copy.status != 0) throw Failure{"Couldn't write to " + parent + "."};
  bool ok;
  // symlink_status looks at the name itself, so even a dangling link at the destination counts as
  // present and is replaced, not followed.
  if (fs::exists(fs::symlink_status(dest, ec))) {
    // Swapped in one step, so the place never lacks a whole copy; the old one then goes.
    int err = rename(temp, destination, RENAME_EXCHANGE);
    ok = err == 0;
    if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
      // No swap on this file system: two renames, the old copy kept until the new one is in.
      std::string old = parent + "/.MAROVEK Helper " + uuid() + " old";
      // If this first rename fails, ok stays false and the old copy has not moved.
      if (rename(destination, old, 0) == 0) {
        ok = rename(temp, destination, 0) == 0;
        if (ok) fs::remove_all(old, ec);
        else rename(old, destination, 0);
      }
    }
  } else {
    ok = rename(temp, destination, 0) == 0;
  }
  // After a swap this name holds the old copy, after a failed move the unused new one; after a
  // plain rename it is already gone.
  fs::remove_all(temp, ec);
  if (!ok) throw Failure{"Couldn't replace " + destination + "."};
  return destination;
}

void Updates::relaunch(const std::string& program) {
  // kill -0 only tests that the pid exists. The program's path arrives as $0 instead of being
  // pasted into the script, so the space in its name needs no escaping.
  std::string script = "while kill -0 " + std::to_string(getpid()) +
                       " 2>/dev/null; do sleep 0.2; done; exec \"$0\"";
  Spawn::start("/bin/sh", {"-c", script, program});
}

std::vector<Updates::Stray> Updates::strayCopies(const std::string& running,
                                                 const std::vector<std::string>& folders,
                                                 int64_t ownBuild) {
  std::vector<Stray> out;
  std::error_code ec;
  for (const std::string& folder : folders) {
    if (!fs::is_directory(fs::symlink_status(folder, ec))) continue;
    // Links are not followed: a copy is counted where it really lies.
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    // An error ends the walk of this folder only; copies found so far are kept and the next folder
    // starts afresh.
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const fs::directory_entry& e = *it;
      if (e.is_symlink(ec) || !e.is_directory(ec)) continue;
      std::string path = e.path().string();
      if (!isCopy(path)) continue;
      // A bundle is taken as a whole, so nothing inside it is searched, whether or not it is
      // listed below.
      it.disable_recursion_pending();
      if (path == running || developmentBuild(path)) continue;
      int64_t build = buildNumber(path);
      // An equal build still counts as stray, and so does one without a readable number, which
      // reads as 0.
      if (build > ownBuild) continue;
      out.push_back({path, build});
    }
  }
  return out;
}

void Updates::trashStrayCopies(const std::string& running, const std::string& home,
                               const std::vector<std::string>& folders,
                               const std::function<bool(const std::string&)>& trash,
                               const std::string& logFile) {
  if (!insideApplications(running, home)) return;
  // The list is complete before the first copy is trashed, so the moves cannot disturb the
  // directory walk.
  for (const Stray& s : strayCopies(running, folders, buildNumber(running)))
    if (trash(s.path))
      Keys::note(logFile, "старая копия помощника (сборка " + std::to_string(s.build) +
                              ") — в Корзину: " + s.path);
}

std::vector<pid_t> Updates::runningPrograms(const std::string& exe, const std::string& proc) {
  std::vector<pid_t> out;
  for (const ProcTable::Entry& e : ProcTable::list(proc))
    if (e.uid == getuid() && e.pid != getpid() && e.exe == exe) out.push_back(e.pid);
  return out;
}

void Updates::quitOtherCopies(const std::function<void(int ms)>& spin, const std::string& proc) {
  struct Copy {
    pid_t pid;
    std::string exe;
    int fd;
  };
  // The program path is stored with each descriptor because the /proc entry disappears with the
  // process, and the bundle folder is still needed afterwards.
  std::vector<Copy> copies;
  for (const ProcTable::Entry& e : ProcTable::list(proc)) {
    if (e.uid != getuid() || e.pid == getpid()) continue;
    if (fs::path(e.exe).filename() != PROGRAM) continue;
    int fd = handle(e.pid, e.exe, proc);
    if (fd >= 0) copies.push_back({e.pid, e.exe, fd});
  }
  // Helper programs are looked for only beside a copy found here; with no other copy running they
  // are left alone.
  if (copies.empty()) return;
  std::vector<int> fds;
  for (const Copy& c : copies) fds.push_back(c.fd);
  // A copy quits cleanly on SIGTERM (its core goes with it); 3 s, then it is forced.
  endAll(fds, 3000, spin);
  // Runs after the copies have had their chance to take these programs along, so the new scan
  // finds just those still running.
  for (const Copy& c : copies) {
    std::string bundle = fs::path(c.exe).parent_path().string();
    std::vector<int> children;
    for (const char* name : {"MAROVEK Core", "MAROVEK Library"}) {
      std::string exe = bundle + "/" + name;
      for (pid_t pid : runningPrograms(exe, proc)) {
        int fd = handle(pid, exe, proc);
        if (fd >= 0) children.push_back(fd);
      }
    }
    endAll(children, 1000, spin);
    for (int fd : children) ::close(fd);
    ::close(c.fd);
  }
}

}  // namespace marovek::app
