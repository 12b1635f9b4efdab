/*
 * Starts a program with a chosen set of descriptors, environment and working directory. Options
 * gathers the wishes; start() checks them, copies the parent's descriptors out of the way, and
 * turns everything into spawn actions that the child carries out in the order they were added. The
 * copies are closed in the parent whether or not the spawn succeeds.
 */
#include "platform/Spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

extern char** environ;

namespace marovek {

Spawn::Options& Spawn::Options::dup(int parentFd, int childFd) {
  fds.push_back({childFd, parentFd, {}, 0, 0});
  return *this;
}

Spawn::Options& Spawn::Options::open(int childFd, std::string path, int flags, int mode) {
  fds.push_back({childFd, -1, std::move(path), flags, mode});
  return *this;
}

Spawn::Options& Spawn::Options::setEnv(std::string name, std::string value) {
  // Keeps one entry per name, so the last value set wins.
  std::erase_if(env, [&](const auto& kv) { return kv.first == name; });
  env.emplace_back(std::move(name), std::move(value));
  return *this;
}

Spawn::Options& Spawn::Options::chdir(std::string path) {
  cwd = std::move(path);
  return *this;
}

namespace {

// The child's environment: ours, with the options' variables added or replaced.
std::vector<std::string> childEnv(const Spawn::Options& o) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto name = entry.substr(0, entry.find('='));
    bool replaced =
        std::any_of(o.env.begin(), o.env.end(), [&](const auto& kv) { return kv.first == name; });
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [name, value] : o.env) out.push_back(name + "=" + value);
  return out;
}

// The pointers lead into the strings themselves, so the vector must stay alive and unchanged until
// the spawn returns. The closing null ends the list, as argv and envp require.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

pid_t Spawn::start(const std::string& path, const std::vector<std::string>& args,
                   const Options& options) {
  int top = 2;  // highest descriptor the child keeps
  std::set<int> targets;
  for (const auto& f : options.fds) {
    // Each entry needs a source: a parent descriptor or a path to open.
    if (f.childFd < 0 || (f.parentFd < 0 && f.path.empty())) {
      errno = EINVAL;
      return -1;
    }
    top = std::max(top, f.childFd);
    targets.insert(f.childFd);
  }

  // Copies above every target first, so that one mapping never overwrites the source of
  // another (3 -> 4 and 4 -> 3). They are close-on-exec and also fall to closefrom below.
  std::vector<int> copies;
  auto closeCopies = [&] {
    int saved = errno;
    for (int c : copies) ::close(c);
    errno = saved;
  };
  for (const auto& f : options.fds) {
    if (f.parentFd < 0) continue;
    // For the swap 3 -> 4 and 4 -> 3, top is 4 and the copies land at 5 or above. A copy thus
    // never has its target's number, and dup2 gives the child a descriptor without close-on-exec.
    int c = fcntl(f.parentFd, F_DUPFD_CLOEXEC, top + 1);
    if (c < 0) {
      closeCopies();
      return -1;
    }
    copies.push_back(c);
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Walks the copies in step with the entries that have a parent descriptor, the order in which
  // they were made.
  size_t next = 0;
  for (const auto& f : options.fds) {
    if (f.parentFd >= 0)
      posix_spawn_file_actions_adddup2(&fa, copies[next++], f.childFd);
    else
      posix_spawn_file_actions_addopen(&fa, f.childFd, f.path.c_str(), f.flags, f.mode);
  }
  // Only what was asked for reaches the child, close-on-exec flag or not.
  for (int fd = 3; fd < top; ++fd)
    if (!targets.count(fd)) posix_spawn_file_actions_addclose(&fa, fd);
  posix_spawn_file_actions_addclosefrom_np(&fa, top + 1);
  // Added last, so relative paths in open() are resolved in the parent's directory, but a relative
  // program path in the new one.
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());

  // Our blocked and ignored signals (SIGTERM held for a signal source, SIGPIPE ignored) are
  // not the child's business.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argStrings{path};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  auto argv = pointers(argStrings);
  auto envStrings = childEnv(options);
  auto envp = pointers(envStrings);

  pid_t pid = -1;
  // The error comes back as the result, not in errno, so it is stored there below, after the
  // clean-up.
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  closeCopies();
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return pid;
}

bool Spawn::socketPair(int fds[2]) {
  // Both ends are close-on-exec; the child gets its end by mapping it with dup().
  return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0;
}

}  // namespace marovek
