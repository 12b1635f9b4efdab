// The test's own JACK server (tests/isolate.sh jack names it in JACK_DEFAULT_SERVER), as a user
// meets theirs: stopped (SIGSTOP) as one that takes connections and never answers, ended, and
// started again with the same settings, as a JACK control panel or a PipeWire restart does.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace marovek::test {

class TestJack {
 public:
  using ms = std::chrono::milliseconds;

  TestJack() {
    const char* n = std::getenv("JACK_DEFAULT_SERVER");
    name_ = n ? n : "";
    if (const pid_t p = find(); p > 0) args_ = commandLine(p);
  }
  ~TestJack() {
    resume();
    if (ours_ > 0) {
      ::kill(ours_, SIGTERM);
      reap(ours_, ms(5000));
    }
  }
  TestJack(const TestJack&) = delete;
  TestJack& operator=(const TestJack&) = delete;

  // Whether the server was found at the start, so that it can be started again.
  bool known() const { return !args_.empty(); }

  // The running jackd serving the name; -1 when none.
  pid_t find() const {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string pid = e.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos || gone(std::stoi(pid)))
        continue;
      const auto args = commandLine(std::stoi(pid));
      if (args.empty() || std::filesystem::path(args[0]).filename() != "jackd") continue;
      for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "-n" && args[i + 1] == name_) return std::stoi(pid);
    }
    return -1;
  }

  // Stops the server as one that no longer answers, until resume().
  bool pause() {
    stopped_ = find();
    return stopped_ > 0 && ::kill(stopped_, SIGSTOP) == 0;
  }
  void resume() {
    if (stopped_ > 0) ::kill(stopped_, SIGCONT);
    stopped_ = -1;
  }

  // Ends the server (TERM, then KILL) and waits until it is gone.
  bool stop(ms limit = ms(10000)) {
    const pid_t p = find();
    if (p <= 0) return true;
    resume();
    ::kill(p, SIGTERM);
    if (!reap(p, limit)) {
      ::kill(p, SIGKILL);
      if (!reap(p, ms(2000))) return false;
    }
    if (p == ours_) ours_ = -1;
    return true;
  }

  // Starts a server as the one found at the start was started, and waits until it answers.
  bool start(ms limit = ms(20000)) {
    if (args_.empty() || find() > 0) return false;
    // It dies with the test, as the first one dies with isolate.sh.
    std::vector<std::string> args{"setpriv", "--pdeathsig", "TERM"};
    args.insert(args.end(), args_.begin(), args_.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    ours_ = pid;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (answers()) return true;
      if (gone(pid)) return false;
      std::this_thread::sleep_for(ms(50));
    }
    return false;
  }

  // Every port on the server, as a program outside this process lists it (jack_lsp), so that
  // this process's own clients are not disturbed by the look; none when it does not answer.
  std::optional<std::set<std::string>> ports() const {
    std::FILE* p = ::popen("JACK_NO_START_SERVER=1 timeout 3 jack_lsp 2>/dev/null", "r");
    if (!p) return std::nullopt;
    std::set<std::string> all;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
      std::string s(line);
      while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
      all.insert(s);
    }
    if (::pclose(p) != 0) return std::nullopt;
    return all;
  }
  bool answers() const { return ports().has_value(); }

 private:
  static std::vector<std::string> commandLine(pid_t p) {
    std::ifstream in("/proc/" + std::to_string(p) + "/cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
    return args;
  }
  // Gone, or a zombie its parent (isolate.sh, waiting for the test) has not reaped.
  static bool gone(pid_t p) {
    std::ifstream in("/proc/" + std::to_string(p) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return true;
    const size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
  }
  // Waits until `p` has ended; reaps it when it is a child of ours.
  static bool reap(pid_t p, ms limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(p, &status, WNOHANG) == p || gone(p)) return true;
      std::this_thread::sleep_for(ms(20));
    }
    return false;
  }

  std::string name_;
  std::vector<std::string> args_;
  pid_t ours_ = -1;
  pid_t stopped_ = -1;
};

}  // namespace marovek::test
