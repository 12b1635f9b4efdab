// Runs MAROVEK Core as the app's child for as long as the app runs, starting it again after
// every exit (slower when it keeps crashing), with its output appended to the helper log.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ExitStatus.h"

namespace marovek {
class ProcessSource;
class SleepInhibitor;
}

namespace marovek::app {

class Host {
 public:
  struct Config {
    std::string bundle;   // folder holding the six programs and resources/
    std::string home;     // the user's home folder
    std::string coreBin;  // empty: bundle + "/MAROVEK Core"
    // One system-log line (the full text, "MAROVEK Helper: ..."); default: syslog.
    std::function<void(const std::string&)> systemLog;
  };

  // Whole seconds of crash history that count, and the helper log's size limit.
  static constexpr int64_t CRASH_WINDOW_NS = 60'000'000'000;
  static constexpr int64_t LOG_LIMIT = 5'242'880;
  static constexpr int STOP_GRACE_MS = 5000;
  static const char* const OLD_AGENTS[3];

  explicit Host(Config config);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The app's one supervisor, for the bundle of the running program and $HOME.
  static Host& shared();
  // The folder of the resolved /proc/self/exe.
  static std::string bundlePath();
  static std::string logPath(const std::string& home);
  static std::string defaultHome();

  void start();
  // Ends the running core; its exit starts the next one.
  void restart();
  // Ends the core for good and returns when it has gone (SIGKILL after STOP_GRACE_MS).
  void stop();
  // Switches off the launch agents older installations left in ~/Library/LaunchAgents.
  static void retireOldInstall(const std::string& home);
  // Starts one core process.
  void launch();

  const std::string& logFile() const { return log_; }
  const std::string& coreBin() const { return config_.coreBin; }
  const std::string& resources() const { return res_; }
  // The pid of the core last started (0 before any start); it may have ended since.
  pid_t pid() const { return pid_; }
  bool running() const;
  bool stopping() const { return stopping_; }
  size_t coreCrashes() const { return crashes_.size(); }
  // Exits of the core handled so far (not those after stop).
  size_t exits() const { return exits_; }

  static void systemLog(const std::string& line);

 private:
  void onExit(ExitStatus status);
  void rotateAndOpenLog(int& fd) const;

  Config config_;
  std::string res_;
  std::string log_;
  pid_t pid_ = 0;
  int pidfd_ = -1;  // the kept process handle; signals go only through it
  std::shared_ptr<ProcessSource> exit_;
  std::unique_ptr<SleepInhibitor> activity_;  // held from start to the end of the process
  bool stopping_ = false;
  size_t exits_ = 0;
  std::vector<int64_t> crashes_;  // timer-clock times of recent crashes
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace marovek::app
