// Runs the built core in a temporary home and collects what it prints.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <cstdint>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Process.h"
#include "platform/Spawn.h"

namespace marovek::test {

inline const std::string CORE = MAROVEK_BINARY_DIR "/bin/MAROVEK Core";

// The last bound on a start-up: a sanitized core on a loaded 2-core machine can take over 10 s
// to open its ports. Waits end as soon as the awaited event comes or the core is gone.
inline constexpr std::chrono::seconds START_LIMIT{90};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/marovek-core-e2e-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

class CoreRun {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;

  // The environment every run gets: a temporary home and support folder, no announcement.
  Spawn::Options options(const Env& env) const {
    Spawn::Options o;
    o.open(0, "/dev/null", O_RDONLY)
        .open(1, out(), O_WRONLY | O_CREAT | O_APPEND, 0644)
        .open(2, out(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    o.setEnv("HOME", dir.path).setEnv("MAROVEK_SUPPORT_DIR", dir.path + "/support");
    o.setEnv("MAROVEK_NO_ADVERTISE", "1");
    for (const auto& [k, v] : env) o.setEnv(k, v);
    return o;
  }

  void start(const std::vector<std::string>& args = {}, const Env& env = {}) {
    pid = Spawn::start(CORE, args, options(env));
  }
  // Runs a program other than the core with the same environment (for wrappers).
  void startVia(const std::string& path, const std::vector<std::string>& args,
                const Env& env = {}) {
    pid = Spawn::start(path, args, options(env));
  }

  std::string out() const { return dir.path + "/out.txt"; }
  std::string output() const { return slurp(out()); }

  // Waits until the output holds `text`, or the run has ended without it.
  bool waitFor(const std::string& text, std::chrono::milliseconds limit) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end && running()) {
      if (output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return output().find(text) != std::string::npos;
  }

  // Waits until this run listens on 127.0.0.1:port, or has ended without it.
  bool waitListening(int port, std::chrono::milliseconds limit) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end && running()) {
      if (listensOn(port)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return listensOn(port);
  }

  // True while the process runs (not yet exited, or exited but not reaped).
  bool running() const {
    if (pid <= 0) return false;
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    auto paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
  }

  // True when this run's process holds the listening socket of 127.0.0.1:port; the port is
  // fixed, and cores of other build trees may be after it too.
  bool listensOn(int port) const {
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::istringstream table(slurp("/proc/net/tcp"));
    std::string line, inode;
    while (std::getline(table, line)) {
      std::istringstream f(line);
      std::string sl, loc, rem, st, queues, tr, retr, uid, timeout, ino;
      f >> sl >> loc >> rem >> st >> queues >> tr >> retr >> uid >> timeout >> ino;
      if (loc == local && st == "0A") inode = ino;
    }
    if (inode.empty() || pid <= 0) return false;
    std::error_code ec;
    const std::string want = "socket:[" + inode + "]";
    for (const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      if (std::filesystem::read_symlink(e.path(), ec).string() == want) return true;
    }
    return false;
  }

  std::optional<ExitStatus> wait(std::chrono::milliseconds limit) {
    auto st = Process::wait(pid, limit);
    if (st) pid = -1;
    return st;
  }

  ~CoreRun() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      Process::wait(pid);
    }
  }

  TempDir dir;
  pid_t pid = -1;
};

// The remote-protocol port from the core's start line, once it has been written.
inline std::optional<uint16_t> remotePort(const CoreRun& run) {
  using namespace std::chrono_literals;
  static const std::regex line(R"(жду Serato на порту (\d+)\n)");
  if (!run.waitFor("жду Serato на порту ", START_LIMIT)) return std::nullopt;
  std::smatch m;
  for (int i = 0; i < 100; ++i) {
    std::string out = run.output();
    if (std::regex_search(out, m, line)) return static_cast<uint16_t>(std::stoi(m[1]));
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// One request to the core's API: the status code and the body.
inline std::pair<int, std::string> api(const std::string& method, const std::string& target,
                                       const std::string& body = "") {
  std::vector<std::string> args{
      "-s", "--max-time",           "5", "-o", "-", "-w", "\n%{http_code}", "-X", method,
      "-H", "Host: 127.0.0.1:47403"};
  if (!body.empty()) args.insert(args.end(), {"--data-binary", body});
  args.push_back("http://127.0.0.1:47403" + target);
  auto r = Process::runTool("/usr/bin/curl", args);
  const auto nl = r.out.rfind('\n');
  if (nl == std::string::npos) return {-1, r.out};
  return {std::atoi(r.out.c_str() + nl + 1), r.out.substr(0, nl)};
}

template <class F>
bool waitUntil(F done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

}  // namespace marovek::test
