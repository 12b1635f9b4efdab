#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace marovek {

// Starts programs with posix_spawn. Only the descriptors named in the options reach the
// child (besides 0, 1 and 2, which are inherited unless redirected); every other descriptor
// is closed in the child whether or not it was opened close-on-exec. The child starts with
// default signal actions and an empty signal mask.
//
//   int sv[2];
//   if (!Spawn::socketPair(sv)) return false;
//   Spawn::Options o;
//   o.open(0, "/dev/null", O_RDONLY).dup(sv[1], 3).setEnv("NODE_CHANNEL_FD", "3");
//   pid_t pid = Spawn::start(path, {}, o);
class Spawn {
 public:
  struct Options {
    // The child's descriptor `childFd` becomes a copy of this process's `parentFd`.
    Options& dup(int parentFd, int childFd);
    // The child's descriptor `childFd` is `path` opened with `flags` (and `mode`).
    Options& open(int childFd, std::string path, int flags, int mode = 0644);
    // Adds or replaces a variable of this process's environment in the child's.
    Options& setEnv(std::string name, std::string value);
    // The child's working folder (default: this process's).
    Options& chdir(std::string path);

    struct Fd {
      int childFd;
      int parentFd;  // -1 for an open
      std::string path;
      int flags;
      int mode;
    };
    std::vector<Fd> fds;
    std::vector<std::pair<std::string, std::string>> env;
    std::string cwd;
  };

  // Runs `path` with argv = path, args...; returns the child's pid, or -1 (errno set) when it
  // cannot start (missing or non-executable path, bad option).
  static pid_t start(const std::string& path, const std::vector<std::string>& args,
                     const Options& options = {});

  // A connected pair of local stream sockets, both close-on-exec; false (errno set) on failure.
  static bool socketPair(int fds[2]);
};

}  // namespace marovek
