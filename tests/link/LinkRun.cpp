/*
 * Runs a child process joined to the test by a socket pair and lets the test wait for the JSON
 * lines it writes. Bytes leave the channel only in readSome, which appends complete objects to
 * messages_; the waiting methods call it until a condition holds or time runs out, while count,
 * logs, lastState and device see just what was already read. A test therefore takes mark() before
 * an action and passes it as `from`, so older messages cannot match. The remaining functions
 * prepare temporary folders, a private host name and a recording notifier.
 */
#include "tests/link/LinkRun.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/Spawn.h"
#include "shared/WholeFile.h"

namespace marovek::test {

using Clock = std::chrono::steady_clock;

std::string LinkRun::path() { return MAROVEK_BINARY_DIR "/bin/MAROVEK Link"; }

LinkRun::LinkRun(const std::string& support, const Env& env) : LinkRun(path(), support, env, {}) {}

// The child gets sv[1] as descriptor 3 and the test keeps sv[0]. The parent's copy of sv[1] is
// closed after the start; while it stayed open, the child's exit would not show as the end of the
// stream.
LinkRun::LinkRun(const std::string& program, const std::string& support, const Env& env,
                 const std::string& out, const std::vector<std::string>& args) {
  int sv[2];
  if (!Spawn::socketPair(sv)) throw std::runtime_error("socketpair");
  Spawn::Options o;
  o.open(0, "/dev/null", O_RDONLY).dup(sv[1], 3);
  if (!out.empty()) o.open(1, out, O_WRONLY | O_CREAT | O_APPEND);
  o.setEnv("NODE_CHANNEL_FD", "3").setEnv("NODE_CHANNEL_SERIALIZATION_MODE", "json");
  o.setEnv("MAROVEK_SUPPORT_DIR", support);
  for (const auto& [k, v] : env) o.setEnv(k, v);
  pid_ = Spawn::start(program, args, o);
  ::close(sv[1]);
  fd_ = sv[0];
  if (pid_ < 0) throw std::runtime_error("cannot start " + program);
}

LinkRun::~LinkRun() {
  // A set status_ means waitExit has already reaped the child, and its pid may by now belong to
  // another process.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (fd_ >= 0) ::close(fd_);
}

bool LinkRun::send(const JS& object) { return sendRaw(object.text() + "\n"); }

// A stream socket may accept only part of the bytes, so the rest is sent in turn. MSG_NOSIGNAL
// makes a closed peer a false result instead of a SIGPIPE that would end the test.
bool LinkRun::sendRaw(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void LinkRun::closeChannel() {
  if (fd_ >= 0) ::close(fd_);
  // The -1 makes later reads return false and keeps the destructor from closing the number a
  // second time.
  fd_ = -1;
}

// Does one receive at most. True means bytes came, not that a message was completed; false covers
// the time-out, the end of the channel and an error.
bool LinkRun::readSome(Clock::time_point until) {
  if (fd_ < 0) return false;
  auto left = std::chrono::duration_cast<ms>(until - Clock::now()).count();
  pollfd p{fd_, POLLIN, 0};
  // Past the deadline this still polls with 0, so data already waiting is picked up.
  if (::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0) <= 0) return false;
  char chunk[65536];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buf_.append(chunk, static_cast<size_t>(n));
  size_t nl;
  // A receive may end in mid-line: after {"a":1}\n{"b" one message is stored and {"b" stays in
  // buf_ for the next call. Lines that are not JSON objects are dropped and take no index.
  while ((nl = buf_.find('\n')) != std::string::npos) {
    if (auto v = JS::parse(std::string_view(buf_).substr(0, nl)); v && v->object())
      messages_.push_back(std::move(*v));
    buf_.erase(0, nl + 1);
  }
  return true;
}

std::optional<JS> LinkRun::waitFor(const std::function<bool(const JS&)>& pred, ms wait,
                                   size_t from) {
  auto i = waitIndex(pred, wait, from);
  return i ? std::optional<JS>(messages_[*i]) : std::nullopt;
}

std::optional<size_t> LinkRun::waitIndex(const std::function<bool(const JS&)>& pred, ms wait,
                                         size_t from) {
  auto until = Clock::now() + wait;
  // The index survives the reads, so pred sees each message once. Stored messages are tested
  // before the clock, so even a zero wait finds them.
  size_t i = from;
  while (true) {
    for (; i < messages_.size(); ++i)
      if (pred(messages_[i])) return i;
    if (Clock::now() >= until) return std::nullopt;
    if (!readSome(until) && Clock::now() < until)
      std::this_thread::sleep_for(ms(5));  // the channel ended: wait out the time
  }
}

// Looks for a direct child by the parent pid in each /proc/<pid>/stat. An exited child keeps its
// entry until it is reaped, so it still counts.
bool LinkRun::childless() const {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end as it is read (the read then fails): it is no child of the Link then.
    const std::string stat = WholeFile::read(e.path() / "stat", 4096).bytes;
    // "pid (name) state ppid ...": the name may hold anything but ends at the last ')'.
    const auto close = stat.rfind(") ");
    int parent = 0;
    // For "42 (a) b) S 7 ..." the scan starts at "S 7": %*c skips the state without counting as a
    // result, and parent becomes 7.
    if (close != std::string::npos &&
        std::sscanf(stat.c_str() + close + 2, "%*c %d", &parent) == 1 && parent == pid_)
      return false;
  }
  return true;
}

bool LinkRun::waitUntil(const std::function<bool()>& cond, ms wait) {
  auto until = Clock::now() + wait;
  while (!cond()) {
    if (Clock::now() >= until) return false;
    // Short slices let cond be checked again on a silent channel, since it may depend on files or
    // processes rather than messages.
    readSome(std::min(until, Clock::now() + ms(20)));
  }
  return true;
}

// Uses up the whole time even when messages arrive, which gives an unwanted message the chance to
// show before a test counts none.
void LinkRun::pump(ms wait) {
  auto until = Clock::now() + wait;
  while (Clock::now() < until)
    if (!readSome(until)) std::this_thread::sleep_for(ms(5));
}

size_t LinkRun::count(const std::function<bool(const JS&)>& pred, size_t from) const {
  size_t n = 0;
  for (size_t i = from; i < messages_.size(); ++i) n += pred(messages_[i]);
  return n;
}

std::optional<JS> LinkRun::waitLog(const std::string& text, ms wait, size_t from) {
  return waitFor(
      [&](const JS& m) {
        const JS* l = m["log"];
        // The whole text must be equal; a log line that merely contains it does not match.
        return l && l->string() && *l->string() == text;
      },
      wait, from);
}

std::optional<JS> LinkRun::waitKey(const std::string& key, ms wait, size_t from) {
  // Presence is enough, whatever the value: "allow":[] matches the key "allow".
  return waitFor([&](const JS& m) { return m[key] != nullptr; }, wait, from);
}

size_t LinkRun::logs(const std::string& text, size_t from) const {
  return count(
      [&](const JS& m) {
        const JS* l = m["log"];
        return l && l->string() && *l->string() == text;
      },
      from);
}

std::optional<JS> LinkRun::lastState() const {
  for (auto it = messages_.rbegin(); it != messages_.rend(); ++it)
    if (const JS* s = (*it)["state"]) return *s;
  return std::nullopt;
}

// None means either that no state has been read yet or that the last one does not list the id.
std::optional<JS> LinkRun::device(const std::string& id) const {
  auto st = lastState();
  const JS* list = st ? (*st)["devices"] : nullptr;
  if (!list || !list->array()) return std::nullopt;
  for (const auto& d : *list->array())
    if (const JS* i = d["id"]; i && i->string() && *i->string() == id) return d;
  return std::nullopt;
}

std::optional<int> LinkRun::waitExit(ms wait) {
  if (status_) return status_;
  auto until = Clock::now() + wait;
  while (true) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // The result is kept because a child can be reaped only once. Exit code 1 gives 1, death by
      // SIGKILL gives -9.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      return status_;
    }
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(ms(20));
  }
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "link-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so the path is taken from tmpl only afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& text, int mode) const {
  writeFile(file(name), text, mode);
}

// The explicit chmod gives the exact mode whatever the umask, also for an existing file, which
// would otherwise keep its old one.
void writeFile(const std::string& p, const std::string& text, int mode) {
  { std::ofstream(p, std::ios::binary | std::ios::trunc) << text; }
  ::chmod(p.c_str(), static_cast<mode_t>(mode));
}

// A file that does not exist reads as an empty string, so a test can poll for one still to be
// written.
std::string TempDir::read(const std::string& name) const {
  std::ifstream f(file(name), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void ownHostName(const std::string& hostname) {
  if (::unshare(CLONE_NEWUTS) != 0)
    throw std::runtime_error(std::string("no host name namespace: ") + std::strerror(errno));
  if (::sethostname(hostname.data(), hostname.size()) != 0) throw std::runtime_error("sethostname");
  // A computer name of the machine would win over the host name: hide it.
  if (::access("/etc/machine-info", F_OK) == 0) {
    // Private propagation keeps the bind mount below inside this process's namespace instead of
    // spreading to the machine.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      throw std::runtime_error("no mount namespace");
    // Static, so the folder lasts until the process ends rather than being removed on return.
    static TempDir hide;
    hide.write("machine-info", "");
    if (::mount(hide.file("machine-info").c_str(), "/etc/machine-info", nullptr, MS_BIND,
                nullptr) != 0)
      throw std::runtime_error("cannot hide /etc/machine-info");
  }
}

std::string recordingNotifier(const TempDir& dir, const std::string& log) {
  std::filesystem::create_directories(dir.file("bin"));
  // Arguments "a" and "b c" are logged as a, b c and a closing -- line, which tells a reader that
  // the call is complete. The log path stands in single quotes and so must not contain one.
  std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log +
                       "'; done\nprintf -- '--\\n' >> '" + log + "'\n";
  { std::ofstream(dir.file("bin/notify-send")) << script; }
  ::chmod(dir.file("bin/notify-send").c_str(), 0755);
  // Only returns the new PATH value; the caller has to pass it to the child's environment.
  const char* path = std::getenv("PATH");
  return dir.file("bin") + ":" + (path ? path : "/usr/bin:/bin");
}

}  // namespace marovek::test
