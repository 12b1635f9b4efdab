// The test's own JACK server, as a user meets theirs: stopped (SIGSTOP) as one that takes
// connections and never answers, ended, and started again with the same settings and
// environment, as a JACK control panel or a PipeWire restart (systemctl --user restart pipewire)
// does. Either server tests/isolate.sh gives a test (MAROVEK_JACK_SERVER): a jackd serving the
// name in JACK_DEFAULT_SERVER (`jack`), or a PipeWire daemon serving the runtime folder in
// XDG_RUNTIME_DIR, reached through PipeWire's JACK library (`pipewire`).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace marovek::test {

class TestJack {
 public:
  using ms = std::chrono::milliseconds;

  TestJack() {
    const char* n = std::getenv("JACK_DEFAULT_SERVER");
    name_ = n ? n : "";
    runtime_ = runtimeDir([](const char* v) { return std::getenv(v); });
    if (const pid_t p = find(); p > 0) {
      args_ = commandLine(p);
      env_ = environment(p);
    }
  }
  ~TestJack() {
    resume();
    if (const pid_t keeper = ours_.load(); keeper > 0) {
      ::kill(keeper, SIGTERM);
      reap(keeper, ms(5000));
    }
    std::remove(logPath().c_str());
  }
  TestJack(const TestJack&) = delete;
  TestJack& operator=(const TestJack&) = delete;

  // Whether the test runs on PipeWire (tests/isolate.sh pipewire), else on jackd.
  static bool pipewire() {
    const char* s = std::getenv("MAROVEK_JACK_SERVER");
    return s && std::string(s) == "pipewire";
  }

  // Whether the server was found at the start, so that it can be started again.
  bool known() const { return !args_.empty(); }

  // The running server: the jackd serving the name, or the PipeWire daemon serving the
  // runtime folder; -1 when none.
  pid_t find() const {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string pid = e.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos || gone(std::stoi(pid)))
        continue;
      if (serves(std::stoi(pid))) return std::stoi(pid);
    }
    return -1;
  }

  // Points the JACK clients this process opens from now on at a server that does not exist,
  // on either server (jackd's library reads JACK_DEFAULT_SERVER, PipeWire's PIPEWIRE_REMOTE, a
  // socket name in the runtime folder), until it goes or end() is called.
  class NoServer {
   public:
    NoServer() {
      const std::string none = "marovek-no-such-server-" + std::to_string(::getpid());
      for (auto& [name, saved] : vars_) {
        if (const char* v = std::getenv(name)) saved = v;
        ::setenv(name, none.c_str(), 1);
      }
    }
    ~NoServer() { end(); }
    NoServer(const NoServer&) = delete;
    NoServer& operator=(const NoServer&) = delete;
    // The servers the process had before.
    void end() {
      if (ended_) return;
      ended_ = true;
      for (const auto& [name, saved] : vars_) {
        if (saved)
          ::setenv(name, saved->c_str(), 1);
        else
          ::unsetenv(name);
      }
    }

   private:
    std::pair<const char*, std::optional<std::string>> vars_[2] = {
        {"JACK_DEFAULT_SERVER", std::nullopt}, {"PIPEWIRE_REMOTE", std::nullopt}};
    bool ended_ = false;
  };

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
    stops_.fetch_add(1);
    const pid_t p = find();
    if (p <= 0) return true;
    resume();
    // The keeper of the test's first server (tests/isolate.sh) starts it again when it crashes;
    // one the test ends stays ended, however it ends.
    if (const char* ended = std::getenv("MAROVEK_JACK_ENDED"); ended && *ended) {
      if (std::FILE* f = std::fopen(ended, "w")) std::fclose(f);
    }
    ::kill(p, SIGTERM);
    if (!reap(p, limit)) {
      ::kill(p, SIGKILL);
      if (!reap(p, ms(2000))) return false;
    }
    // The keeper of a server this test started ends with it.
    if (pid_t keeper = ours_.load(); keeper > 0) {
      if (!reap(keeper, ms(5000))) return false;
      ours_.compare_exchange_strong(keeper, -1);
    }
    return true;
  }

  // Starts a server as the one found at the start was started, and waits until it answers. One
  // that ends before it answers is started again within `limit`, and what it said is shown;
  // not one the test ended meanwhile (stop() on another thread, as a client comes back to the
  // server): that one came, and went as the test asked. As the test's first server, it is
  // started again when it crashes later (jackd now and then dies of a segmentation fault on a
  // loaded machine), until the test ends it.
  bool start(ms limit = ms(20000)) {
    if (args_.empty()) return false;
    if (const pid_t other = find(); other > 0) {
      std::fprintf(stderr, "TestJack: a server of the name runs already (pid %d)\n", other);
      return false;
    }
    if (const char* ended = std::getenv("MAROVEK_JACK_ENDED"); ended && *ended)
      std::remove(ended);
    const auto end = std::chrono::steady_clock::now() + limit;
    const std::string log = logPath();
    const int stops = stops_.load();
    while (std::chrono::steady_clock::now() < end) {
      const pid_t pid = spawn(log);
      if (pid <= 0) return false;
      ours_ = pid;
      while (std::chrono::steady_clock::now() < end) {
        if (answers()) return true;
        if (gone(pid)) break;
        std::this_thread::sleep_for(ms(50));
      }
      if (!gone(pid)) break;
      if (stops_.load() != stops) return true;  // its keeper is stop()'s to reap
      int status = 0;
      ::waitpid(pid, &status, 0);
      ours_ = -1;
      std::fprintf(stderr, "TestJack: the server ended as it started (status %d): %s\n", status,
                   tail(log).c_str());
      std::this_thread::sleep_for(ms(200));
    }
    std::fprintf(stderr, "TestJack: no server answered within %lld ms: %s\n",
                 static_cast<long long>(limit.count()), tail(log).c_str());
    return false;
  }

  // How often the test's servers crashed and were started again by their keepers (each a going
  // and a coming the programs see, as a user's would).
  static int crashes() {
    const char* file = std::getenv("MAROVEK_JACK_CRASHES");
    std::ifstream in(file ? file : "");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  // What the test's own server (tests/isolate.sh) has said so far, for a failure's message.
  static std::string said() {
    const char* file = std::getenv("MAROVEK_JACK_LOG");
    return file && *file ? tail(file) : "(not a server of the test's own)";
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
  // The server's own words go to a file of the test's, shown when it does not start.
  std::string logPath() const {
    const char* t = std::getenv("TMPDIR");
    return std::string(t && *t ? t : "/tmp") + "/marovek-testjack-" + name_ + ".log";
  }
  // Whether `p` is the test's server.
  bool serves(pid_t p) const {
    const auto args = commandLine(p);
    if (args.empty()) return false;
    const std::string program = std::filesystem::path(args[0]).filename();
    if (pipewire()) {
      if (program != "pipewire" || runtime_.empty()) return false;
      const auto env = environment(p);
      return runtimeDir([&](const char* name) -> const char* {
               const std::string prefix = std::string(name) + "=";
               for (const auto& v : env)
                 if (v.starts_with(prefix)) return v.c_str() + prefix.size();
               return nullptr;
             }) == runtime_;
    }
    if (program != "jackd") return false;
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "-n" && args[i + 1] == name_) return true;
    return false;
  }
  // The folder a PipeWire daemon, or PipeWire's library, takes its socket from.
  template <class Get>
  static std::string runtimeDir(Get get) {
    for (const char* name : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR"})
      if (const char* v = get(name); v && *v) return v;
    return "";
  }
  // The server under a keeper as tests/isolate.sh runs the first one: started again when it
  // crashes, unless the test ended it; told to end, the keeper ends it and waits for it. Both
  // die with the test. A process group leader, so that it stays in the test's session and
  // scheduling group (see tests/isolate.sh).
  pid_t spawn(const std::string& log) const {
    static const char* keeper = R"(
      trap '[ -n "$s" ] && kill -TERM "$s" 2>/dev/null && wait "$s"; exit 143' TERM
      while :; do
        perl -e 'setpgrp(0, 0); exec @ARGV or die "$ARGV[0]: $!\n"' \
          setpriv --pdeathsig TERM "$@" 3>&- &
        s=$!
        wait "$s"
        st=$?
        case $st in 134 | 135 | 136 | 139) ;; *) exit $st ;; esac
        [ -e "$MAROVEK_JACK_ENDED" ] && exit $st
        echo "TestJack: the server crashed (status $st); starting it again" >&3
        [ -n "$MAROVEK_JACK_CRASHES" ] && echo "$st" >>"$MAROVEK_JACK_CRASHES"
        sleep 0.2
      done)";
    std::vector<std::string> args{"setpriv", "--pdeathsig", "TERM", "bash", "-c", keeper,
                                  "keeper"};
    args.insert(args.end(), args_.begin(), args_.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The environment the server had, as a user's service manager starts it again.
    std::vector<std::string> env = env_;
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, 2, 3);  // the keeper's word goes to the test's stderr
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(),
                                env_.empty() ? environ : envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
  }
  // What the server said but its banner (its errors come first: stderr is written at once,
  // the banner with stdout's buffer as it ends).
  static std::string tail(const std::string& log) {
    std::ifstream in(log);
    std::string out;
    for (std::string l; std::getline(in, l);) {
      if (l.starts_with("jackdmp") || l.starts_with("Copyright") ||
          l.starts_with("This is free software") || l.starts_with("under certain conditions"))
        continue;
      if (out.size() < 2000) out += (out.empty() ? "" : " | ") + l;
    }
    return out.empty() ? "(nothing said)" : out;
  }
  static std::vector<std::string> commandLine(pid_t p) { return nulSeparated(p, "cmdline"); }
  static std::vector<std::string> environment(pid_t p) { return nulSeparated(p, "environ"); }
  static std::vector<std::string> nulSeparated(pid_t p, const char* file) {
    std::ifstream in("/proc/" + std::to_string(p) + "/" + file, std::ios::binary);
    std::vector<std::string> items;
    for (std::string a; std::getline(in, a, '\0');) items.push_back(a);
    return items;
  }
  // Gone, or a zombie its parent (isolate.sh, waiting for the test) has not reaped.
  static bool gone(pid_t p) {
    std::ifstream in("/proc/" + std::to_string(p) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return true;
    const size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
  }
  // Waits until `p` has ended; reaps it when it is a child of ours. (A zombie still holds the
  // server's name: jackd finds its pid alive and refuses to start as "already active".)
  static bool reap(pid_t p, ms limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      const pid_t r = ::waitpid(p, &status, WNOHANG);
      if (r == p || (r < 0 && gone(p))) return true;
      std::this_thread::sleep_for(ms(20));
    }
    return false;
  }

  std::string name_;
  std::string runtime_;
  std::vector<std::string> args_;
  std::vector<std::string> env_;
  std::atomic<pid_t> ours_{-1};
  pid_t stopped_ = -1;
  std::atomic<int> stops_{0};
};

}  // namespace marovek::test
