// Figures of a process's status and limits files: the memory the Link and the core take, and
// the descriptors the Link may open.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace marovek::test {

// The kB figure of /proc/<pid>/status for key ("VmRSS", "VmHWM"); -1 when there is none.
inline long statusKb(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

// The soft limit of open descriptors in /proc/<pid>/limits; -1 when there is none.
inline long openFilesLimit(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Max open files", 0) == 0) return std::stol(line.substr(14));
  return -1;
}

}  // namespace marovek::test
