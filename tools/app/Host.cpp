/*
 * Runs the core as a child process and keeps it running until told to stop. Starting takes the
 * sleep hold, retires old launch agents and launches the core with its output going to the log. An
 * exit watcher on the main queue leads to onExit, which picks a pause and launches again, so a
 * restart needs only to end the child. The process handle serves signals, liveness checks and
 * waiting, and the stopping flag cuts the relaunch loop both at the exit and at the end of the
 * pause.
 */
#include "tools/app/Host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/Clock.h"
#include "platform/Process.h"
#include "platform/PrivateFolder.h"
#include "platform/ProcessSource.h"
#include "platform/Queue.h"
#include "platform/Spawn.h"
#include "platform/power/SleepInhibitor.h"

namespace marovek::app {

namespace fs = std::filesystem;

const char* const Host::OLD_AGENTS[3] = {"com.brantle.tarnwick-helper",
                                         "com.brantle.kq-serato-keys",
                                         "com.brantle.marovek-helper-menu"};

namespace {

constexpr const char* PREFIX = "MAROVEK Helper: ";

bool sendSignal(int pidfd, int sig) {
  return pidfd >= 0 && syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0;
}

// Waits for the process behind the pidfd to end; false at the time-out.
bool waitEnded(int pidfd, int timeoutMs) {
  pollfd p{pidfd, POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    // poll takes a negative time-out as no limit, so a deadline already passed must become 0.
    // After an interrupted call the rest is computed anew: 300 ms into a 1000 ms wait, 700 remain.
    if (left < 0) left = 0;
    int n = ::poll(&p, 1, left);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;
  }
}

}  // namespace

Host::Host(Config config) : config_(std::move(config)) {
  if (config_.coreBin.empty()) config_.coreBin = config_.bundle + "/MAROVEK Core";
  if (!config_.systemLog) config_.systemLog = &Host::systemLog;
  res_ = config_.bundle + "/resources";
  log_ = logPath(config_.home);
}

// Lets go of the watcher and the handle without ending the core; that is stop()'s work.
Host::~Host() {
  *alive_ = false;
  if (exit_) exit_->cancel();
  if (pidfd_ >= 0) ::close(pidfd_);
}

Host& Host::shared() {
  static Host* host = new Host(Config{bundlePath(), defaultHome(), {}, {}});
  return *host;
}

std::string Host::bundlePath() {
  std::error_code ec;
  fs::path exe = fs::canonical("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

std::string Host::defaultHome() {
  const char* home = std::getenv("HOME");
  return home && *home ? home : "/";
}

std::string Host::logPath(const std::string& home) {
  return home + "/Library/Logs/tarnwick-helper.log";
}

void Host::systemLog(const std::string& line) {
  static bool opened = [] {
    ::openlog("MAROVEK Helper", LOG_PERROR, LOG_USER);
    return true;
  }();
  (void)opened;
  // The ident already names the app: the line goes without its own copy of the prefix.
  std::string_view text(line);
  if (text.starts_with(PREFIX)) text.remove_prefix(std::strlen(PREFIX));
  ::syslog(LOG_ERR, "%.*s", static_cast<int>(text.size()), text.data());
}

void Host::start() {
  // The machine stays awake for the live MIDI bridge while the app runs (the display may
  // still sleep); without logind there is nothing to hold.
  if (!activity_)
    activity_ = SleepInhibitor::take("sleep:idle", "MAROVEK Helper",
                                     "Live MIDI bridge between phone and Serato");
  retireOldInstall(config_.home);
  launch();
}

void Host::retireOldInstall(const std::string& home) {
  for (const char* label : OLD_AGENTS) {
    std::string plist = home + "/Library/LaunchAgents/" + label + ".plist";
    struct stat st {};
    if (::lstat(plist.c_str(), &st) != 0) continue;
    // Never over an existing disabled copy: the move fails then, and is tried again next start.
    std::string disabled = plist + ".disabled";
    // rename would silently replace an existing target, so this check must come first.
    if (::lstat(disabled.c_str(), &st) == 0) continue;
    ::rename(plist.c_str(), disabled.c_str());
  }
}

void Host::rotateAndOpenLog(int& fd) const {
  struct stat st {};
  // One older log is kept: past the limit the current file becomes ".1" in place of the previous
  // one, and the open below starts a fresh file.
  if (::stat(log_.c_str(), &st) == 0 && st.st_size > LOG_LIMIT) {
    std::string old = log_ + ".1";
    ::unlink(old.c_str());
    ::rename(log_.c_str(), old.c_str());
  }
  PrivateFolder::make(fs::path(log_).parent_path().string());
  fd = ::open(log_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

void Host::launch() {
  Spawn::Options o;
  o.chdir(res_);
  o.setEnv("MAROVEK_APP", "1")
      .setEnv("MAROVEK_LIBWATCH", config_.bundle + "/MAROVEK Library")
      .setEnv("MAROVEK_BRIDGE", config_.bundle + "/MAROVEK Bridge")
      .setEnv("MAROVEK_LINK", config_.bundle + "/MAROVEK Link")
      .setEnv("PATH", "/usr/bin:/bin:/usr/sbin:/sbin");
  int logFd = -1;
  rotateAndOpenLog(logFd);
  if (logFd >= 0) o.dup(logFd, 1).dup(logFd, 2);
  pid_t pid = Spawn::start(config_.coreBin, {"--log"}, o);
  // Saved at once, since closing the log below may overwrite errno.
  int err = errno;
  if (logFd >= 0) ::close(logFd);
  if (pid < 0) {
    config_.systemLog(std::string(PREFIX) + "не запустил помощника: " + std::strerror(err));
    return;
  }
  // The handle is taken before anything can reap the child, so it never names another process.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (exit_) exit_->cancel();
  if (pidfd_ >= 0) ::close(pidfd_);
  pid_ = pid;
  pidfd_ = pidfd;
  std::weak_ptr<bool> alive = alive_;
  exit_ = ProcessSource::make(pid, Queue::main(), [this, alive](ExitStatus s) {
    if (alive.lock() && !stopping_) onExit(s);
  });
  if (exit_) exit_->resume();
}

// A pidfd turns readable when its process ends, so a poll that finds nothing ready means the core
// still runs.
bool Host::running() const {
  if (pidfd_ < 0) return false;
  pollfd p{pidfd_, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

void Host::onExit(ExitStatus status) {
  ++exits_;
  // Codes 0 and 15 without a signal count as an ordinary end: a pause of 2 seconds and no entry in
  // the crash list.
  bool crash = status.signal != 0 || (status.code != 0 && status.code != 15);
  std::chrono::seconds delay(2);
  if (crash) {
    int64_t now = Clock::current().timerNs();
    // Old entries go before the new one is counted, so the third crash within the window already
    // waits 10 seconds instead of 2, and the pause falls back once crashes spread out.
    std::erase_if(crashes_, [now](int64_t t) { return now - t >= CRASH_WINDOW_NS; });
    crashes_.push_back(now);
    if (crashes_.size() >= 3) {
      config_.systemLog(std::string(PREFIX) + "ядро падает часто — перезапуск реже");
      delay = std::chrono::seconds(10);
    }
  }
  std::weak_ptr<bool> alive = alive_;
  // A stop during the pause must not be followed by a new core.
  Queue::main().asyncAfter(delay, [this, alive] {
    if (alive.lock() && !stopping_) launch();
  });
}

// Only asks the child to end; the exit watcher then brings the next launch after onExit's pause.
// With no live child the signal goes nowhere.
void Host::restart() { sendSignal(pidfd_, SIGTERM); }

void Host::stop() {
  // Set first, even when no core runs, since a relaunch may be waiting out its pause and checks
  // this flag.
  stopping_ = true;
  if (pidfd_ < 0 || !running()) return;
  // The watcher goes before the signal, leaving the child's exit to the wait and reap below.
  if (exit_) exit_->cancel();
  sendSignal(pidfd_, SIGTERM);
  // A wedged core must not hold Quit up for ever.
  if (!waitEnded(pidfd_, STOP_GRACE_MS)) {
    sendSignal(pidfd_, SIGKILL);
    waitEnded(pidfd_, 60'000);
  }
  Process::reap(pidfd_);
}

}  // namespace marovek::app
