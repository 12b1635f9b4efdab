// The tests' side of the Serato simulator: installs the built program where Serato's bundle
// lives under a home folder, runs it without arguments, sends it command lines and collects
// its event lines.
//
//   auto exe = SeratoSim::install(home, "3.2.1");
//   SeratoSim sim;
//   ASSERT_TRUE(sim.start(exe, home));
//   sim.send("log SeratoDJ.log I20240305 17:04:09 hello");
//   ASSERT_TRUE(sim.waitFor("logged"));
//
// Code under test finds Serato in the machine's process table, where every test's simulator
// shows up: tests that look for Serato's process take `ISOLATE pid` (a process table of their
// own), so the simulator they start is the only Serato they see.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/JS.h"

namespace marovek::test {

class SeratoSim {
 public:
  using ms = std::chrono::milliseconds;
  using Env = std::vector<std::pair<std::string, std::string>>;

  // The program as built.
  static std::string builtPath();
  // Where Serato's executable lives under `home`.
  static std::string bundleExe(const std::string& home);
  // Copies the built program to bundleExe(home) (folders made, old copy replaced) and writes
  // the bundle's Contents/Info.plist with CFBundleShortVersionString = version (no such key
  // when version is none). Returns the executable's path, "" on failure.
  static std::string install(const std::string& home,
                             const std::optional<std::string>& version = "3.2.1");

  SeratoSim() = default;
  ~SeratoSim();
  SeratoSim(const SeratoSim&) = delete;
  SeratoSim& operator=(const SeratoSim&) = delete;

  // Runs `exe` with no arguments, HOME = home, plus `env`; waits for its "ready" event (a
  // sanitized program starting on a loaded 2-core machine can take seconds).
  bool start(const std::string& exe, const std::string& home, const Env& env = {},
             ms limit = ms(30000));
  // One command line (a line feed is added).
  void send(std::string_view line);
  // Reads events (serving the main queue meanwhile) until one named `event` arrives after
  // the last one waitFor returned; gives it, or none at the limit.
  std::optional<JS> waitFor(std::string_view event, ms limit = ms(5000));
  // Reads what has arrived without waiting.
  void pump();
  // Sends "quit" and reaps the process; kills it when it does not end in time.
  bool quit(ms limit = ms(15000));
  // Closes its stdin, which ends it.
  void closeInput();
  // Closes stdin, kills and reaps.
  void kill();

  pid_t pid = -1;
  std::vector<JS> events;  // every event line so far, in order
  size_t seen = 0;         // events before this index were handed out by waitFor

 private:
  int in_ = -1, out_ = -1;
  std::string partial_;
};

}  // namespace marovek::test
