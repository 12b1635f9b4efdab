#pragma once

// A tiny file system of the test's own (a tmpfs of a few KiB) on a folder, to stand for a disk that
// fills up under a running program: mount it, start the program with its files there, then fill()
// it so that the program's next write fails with ENOSPC, and make room() again to see what the
// program does once the disk has space. Needs root (as the tests run in CI); ok() says whether the
// mount was had. The mount is taken away when the object goes.
//
// The mount is made only in a mount namespace of the test's own, taken before main while the
// process has a single thread: the programs the test starts inherit it and see the disk, and
// nobody else does. When a time-out kills the test, the namespace goes with its last process
// and takes the mount along; none is left on the machine.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace marovek::test {

// 0 once this process has a mount namespace of its own whose mounts reach no other (/ made
// private); else why not. Taken once, for the whole process.
inline int ownMounts() {
  static const int error = [] {
    if (::unshare(CLONE_NEWNS) != 0) return errno;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
    return 0;
  }();
  return error;
}
// Before main: a namespace taken later, once threads run, would be the calling thread's alone.
inline const int ownMountsAtStart = ownMounts();

class SmallDisk {
 public:
  explicit SmallDisk(std::filesystem::path dir, std::size_t bytes = 64 * 1024)
      : dir_(std::move(dir)) {
    // Never a mount that others see.
    if ((error_ = ownMounts()) != 0) return;
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    mounted_ =
        ::mount("smalldisk", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    if (!mounted_) error_ = errno;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool ok() const { return mounted_; }
  int error() const { return error_; }
  const std::filesystem::path& dir() const { return dir_; }

  // Writes filler files until the file system takes no more bytes; true when it is full.
  bool fill() {
    for (int n = 0; n < 64; ++n) {
      std::string path = (dir_ / (".filler-" + std::to_string(fillers_.size()))).string();
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) return errno == ENOSPC;
      fillers_.push_back(path);
      char block[4096] = {};
      bool full = false;
      for (;;) {
        ssize_t w = ::write(fd, block, sizeof block);
        if (w <= 0) {
          full = w < 0 && errno == ENOSPC;
          break;
        }
        // A short write leaves less than a block: fill the rest byte by byte below.
        if (w < ssize_t(sizeof block)) continue;
      }
      while (full && ::write(fd, block, 1) == 1) {
      }
      ::close(fd);
      if (full) return true;
    }
    return false;
  }

  // Takes the filler away again.
  void room() {
    for (auto& p : fillers_) ::unlink(p.c_str());
    fillers_.clear();
  }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
  int error_ = 0;
  std::vector<std::string> fillers_;
};

}  // namespace marovek::test
