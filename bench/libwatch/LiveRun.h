// The built watcher against the Serato simulator, measured as the user pays for it: the CPU
// time of the whole process over a span of wall-clock time, on a display and a network of the
// bench's own (tests/tools/libwatch/Live.h).
#pragma once

#include <time.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "platform/screen/ScreenCapture.h"
#include "tests/tools/libwatch/Live.h"

namespace marovek::bench {

// CPU seconds (user + system, every thread) that process `pid` has used so far; −1 when its
// entry cannot be read.
inline double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = s.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Fields 3…13 come before utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) rest >> field;
  rest >> utime >> stime;
  if (!rest) return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds of the calling thread.
inline double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

class LiveRun {
 public:
  using ms = std::chrono::milliseconds;

  // Empty when the rig is up; else why it is not.
  std::string start(const std::string& simInit = "") {
    if (!test::ownNetwork()) return "no network namespace of our own (needs root)";
    display_ = std::make_unique<test::TestDisplay>();
    if (display_->name.empty()) return "Xvfb did not start";
    home_ = test::tempHome();
    core_ = std::make_unique<test::Core>();
    if (!core_->ok()) return "127.0.0.1:47404 is taken";
    test::SeratoSim::Env env{{"DISPLAY", display_->name}};
    if (!simInit.empty()) env.emplace_back("SERATO_SIM_INIT", simInit);
    if (!sim.start(test::SeratoSim::builtPath(), home_, env)) return "the simulator did not start";
    watcher_ = std::make_unique<test::WatcherProcess>(display_->name, home_);
    if (watcher_->pid <= 0) return "the watcher did not start";
    if (!core_->waitFor("f", ms(60000))) return "the watcher reported no focus";
    return "";
  }

  ~LiveRun() {
    watcher_.reset();
    sim.kill();
    core_.reset();
    display_.reset();
    if (!home_.empty()) std::filesystem::remove_all(home_);
  }

  // Keeps the watcher alive for `span`, calling `tick` (if any) every `every` meanwhile.
  void serve(ms span, const std::function<void()>& tick = nullptr, ms every = ms(50)) {
    const auto end = std::chrono::steady_clock::now() + span;
    auto next = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
      if (tick && std::chrono::steady_clock::now() >= next) {
        tick();
        next += every;
      }
      core_->pump();
      sim.pump();
    }
  }

  // The watcher's share of one core over `span` (0.5 = half a core).
  double share(ms span, const std::function<void()>& tick = nullptr, ms every = ms(50)) {
    const double c0 = cpuSeconds(watcher_->pid);
    const auto t0 = std::chrono::steady_clock::now();
    serve(span, tick, every);
    const double c1 = cpuSeconds(watcher_->pid);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return (c1 - c0) / wall;
  }

  const std::string& display() const { return display_->name; }
  test::SeratoSim sim;

 private:
  std::unique_ptr<test::TestDisplay> display_;
  std::string home_;
  std::unique_ptr<test::Core> core_;
  std::unique_ptr<test::WatcherProcess> watcher_;
};

}  // namespace marovek::bench
