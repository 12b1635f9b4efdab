// The live rig of the watcher's tests: a display of its own (Xvfb), a network namespace of its
// own (the channel's ports are fixed), the Serato simulator, the built watcher, and the core's
// end of the channel on 127.0.0.1:47404.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Queue.h"
#include "platform/Socket.h"
#include "platform/Spawn.h"
#include "shared/JS.h"
#include "tests/peers/serato_sim/SeratoSim.h"
// After the project's headers: Xlib's macros clash with their names.
#include <X11/Xlib.h>

namespace marovek::test {

using namespace std::chrono_literals;

// This process and its children get a network namespace with only loopback, so 47404/47405
// are ours whatever else runs on the machine. Done once, before any socket.
inline bool ownNetwork() {
  static const bool ok = [] {
    if (unshare(CLONE_NEWNET) != 0) return false;
    return std::system("ip link set lo up") == 0;
  }();
  return ok;
}

// A private Xvfb; its display name, or "" when it cannot start. The number is chosen here: in
// a network namespace of its own Xvfb would find every number free and take :0, and only the
// lock file under /tmp, which a second server then trips over, keeps two servers apart.
class TestDisplay {
 public:
  TestDisplay() {
    for (int attempt = 0; attempt < 40 && name.empty(); ++attempt) {
      const int n = 300 + static_cast<int>((getpid() * 7919L + attempt * 101L) % 600);
      start(n);
    }
  }
  void start(int n) {
    int p[2];
    if (pipe(p) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(p[0]);
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 1);
      dup2(devnull, 2);
      std::string fd = std::to_string(p[1]), display = ":" + std::to_string(n);
      execlp("Xvfb", "Xvfb", display.c_str(), "-displayfd", fd.c_str(), "-screen", "0",
             "1600x1000x24", "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(p[1]);
    char buf[32] = {};
    ssize_t got = read(p[0], buf, sizeof buf - 1);
    close(p[0]);
    std::string shown(":");
    shown.append(buf, strcspn(buf, "\n"));
    if (got > 0 && reachable(shown)) {
      name = shown;
      return;
    }
    if (got > 0) kill(pid_, SIGTERM);
    // That number is taken: the server has ended.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  ~TestDisplay() { stop(); }
  // A server that answers from here (another test's server of the same number does not count
  // when it cannot be reached).
  static bool reachable(const std::string& display) {
    for (int i = 0; i < 20; ++i) {
      if (::Display* d = XOpenDisplay(display.c_str())) {
        XCloseDisplay(d);
        return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // Ends the server: its clients lose their connection.
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  std::string name;

 private:
  pid_t pid_ = -1;
};

// The core's socket: bound to 127.0.0.1:47404, sends commands to 47405, keeps the watcher
// alive, and collects its reports.
class Core {
 public:
  Core() {
    fd_ = Socket::bindUdp({.host = "127.0.0.1", .port = 47404, .nonBlocking = false});
    if (fd_ >= 0) Socket::setReceiveTimeout(fd_, 0.1);
  }
  ~Core() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void send(const std::string& cmd) {
    (void)Socket::sendTo(fd_, cmd, *NetAddress::parse("127.0.0.1", 47405));
  }
  // Waits for a report holding `key` (and passing `match`), keeping the watcher alive.
  std::optional<JS> waitFor(const std::string& key, std::chrono::milliseconds limit = 20000ms,
                            const std::function<bool(const JS&)>& match = nullptr) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      for (size_t i = seen_; i < got.size(); ++i) {
        if (got[i][key] && (!match || match(got[i]))) {
          seen_ = i + 1;
          return got[i];
        }
      }
      seen_ = got.size();
      pump();
    }
    return std::nullopt;
  }
  // Reads for a while; the reports that arrived.
  std::vector<JS> drain(std::chrono::milliseconds span) {
    auto end = std::chrono::steady_clock::now() + span;
    size_t from = got.size();
    while (std::chrono::steady_clock::now() < end) pump();
    seen_ = got.size();
    return {got.begin() + static_cast<long>(from), got.end()};
  }
  void pump() {
    if (std::chrono::steady_clock::now() - lastKa_ > 2s) {
      send("ka");
      lastKa_ = std::chrono::steady_clock::now();
    }
    char buf[65536];
    NetAddress from;
    ssize_t n = Socket::recvFrom(fd_, buf, sizeof buf, &from);
    if (n > 0)
      if (auto v = JS::parse(std::string_view(buf, static_cast<size_t>(n)))) got.push_back(*v);
    Queue::runMainFor(1ms);
  }
  std::vector<JS> got;

 private:
  int fd_ = -1;
  size_t seen_ = 0;
  std::chrono::steady_clock::time_point lastKa_{};
};

// The built watcher, its standard error in a file.
class WatcherProcess {
 public:
  WatcherProcess(const std::string& display, const std::string& home,
                 const std::vector<std::string>& args = {}) {
    err = home + "/watcher-" + std::to_string(++count_) + ".err";
    Spawn::Options o;
    o.open(0, "/dev/null", O_RDONLY).open(1, err + ".out", O_WRONLY | O_CREAT | O_TRUNC)
        .open(2, err, O_WRONLY | O_CREAT | O_TRUNC)
        .setEnv("DISPLAY", display)
        .setEnv("HOME", home);
    pid = Spawn::start(LIBWATCH_EXE, args, o);
  }
  ~WatcherProcess() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  // Waits for the end; the exit status, or −1 at the limit.
  int wait(std::chrono::milliseconds limit = 60000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string stderrText() const { return read(err); }
  std::string stdoutText() const { return read(err + ".out"); }
  pid_t pid = -1;
  std::string err;

 private:
  static inline int count_ = 0;
};

inline std::string tempHome() {
  char t[] = "/tmp/libwatch-live-XXXXXX";
  return mkdtemp(t);
}

}  // namespace marovek::test
