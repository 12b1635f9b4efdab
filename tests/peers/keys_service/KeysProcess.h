// The keystroke service (main.cpp beside this) run by a test: started with its log, ready once
// it says its channel listens, stopped with SIGTERM.
//
//   KeysProcess keys(KEYS_SERVICE_EXE, home + "/helper.log");
//   ASSERT_GT(keys.pid, 0);
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/Spawn.h"

namespace marovek::test {

class KeysProcess {
 public:
  KeysProcess(const std::string& exe, const std::string& log) {
    int out[2];
    if (!Spawn::socketPair(out)) return;
    Spawn::Options o;
    o.dup(out[1], 1).open(0, "/dev/null", O_RDONLY);
    pid = Spawn::start(exe, {"--log", log}, o);
    ::close(out[1]);
    std::string ready;
    char ch = 0;
    while (pid > 0 && ready.find('\n') == std::string::npos && ::read(out[0], &ch, 1) == 1) ready += ch;
    ::close(out[0]);
    if (ready.find("\"listening\":true") == std::string::npos) pid = -1;
  }
  ~KeysProcess() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  KeysProcess(const KeysProcess&) = delete;
  KeysProcess& operator=(const KeysProcess&) = delete;

  pid_t pid = -1;
};

}  // namespace marovek::test
