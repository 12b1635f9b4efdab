// The tests' side of tc_player (see main.cpp beside it): runs it on the JACK server in force
// and drives it through its stdin.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "platform/Process.h"
#include "platform/Spawn.h"

namespace marovek::test {

// A turntable interface named `name` with `outputs` audio outputs; line() gives "ready <rate>"
// first, or "" when it could not start.
class Player {
 public:
  Player(const std::string& name, int outputs) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    Spawn::Options o;
    o.dup(in[0], 0).dup(out[1], 1);
    pid = Spawn::start(MAROVEK_BINARY_DIR "/tests/tc_player", {name, std::to_string(outputs)}, o);
    ::close(in[0]);
    ::close(out[1]);
    to = in[1];
    from = out[0];
  }
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;
  ~Player() {
    if (to >= 0) ::close(to);
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      Process::wait(pid);
    }
    if (from >= 0) ::close(from);
  }
  // The next line it prints.
  std::string line() {
    std::string s;
    char c;
    while (::read(from, &c, 1) == 1 && c != '\n') s += c;
    return s;
  }
  bool speed(int pair, double v) {
    const std::string cmd = "speed " + std::to_string(pair) + " " + std::to_string(v) + "\n";
    return ::write(to, cmd.data(), cmd.size()) == static_cast<ssize_t>(cmd.size()) &&
           line() == "ok";
  }
  pid_t pid = -1;
  int to = -1, from = -1;
};

}  // namespace marovek::test
