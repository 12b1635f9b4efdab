// A mount that hangs, as a network share does when its server stops answering: its files are
// looked up and opened at once, but every read of them waits until the mount goes, and so does
// the look-up of a name starting with "stuck" (as when the server stopped answering
// altogether). A FUSE file system served by a thread of the test; mounting needs root and
// /dev/fuse, so tests skip where ok() is false.
#pragma once

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/SmallDisk.h"

namespace marovek::test {

class HungMount {
 public:
  // Every name in the folder is a regular file of this size.
  static constexpr uint64_t FILE_SIZE = 1 << 20;

  HungMount() {
    // In a mount namespace of the test's own: a test killed meanwhile leaves no mount behind.
    if (ownMounts() != 0) return;
    char tmpl[] = "/tmp/hung-mount-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir_ = tmpl;
    fd_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return;
    const std::string options = "fd=" + std::to_string(fd_) +
                                ",rootmode=40000,user_id=0,group_id=0,allow_other";
    if (::mount("hung", dir_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) return;
    mounted_ = true;
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    server_ = std::thread([this] { serve(); });
  }
  // Held reads fail (the connection is aborted as the device closes), and the mount goes.
  ~HungMount() {
    if (server_.joinable()) {
      const uint64_t one = 1;
      (void)!::write(stop_, &one, sizeof one);
      server_.join();
    }
    if (fd_ >= 0) ::close(fd_);
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    if (stop_ >= 0) ::close(stop_);
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  HungMount(const HungMount&) = delete;
  HungMount& operator=(const HungMount&) = delete;

  bool ok() const { return mounted_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // Reads asked for so far: none is ever answered, so all are waiting still.
  int held() {
    std::lock_guard lock(m_);
    return held_;
  }
  // Names looked up so far in the mount's folder, answered or not.
  int lookups() {
    std::lock_guard lock(m_);
    return lookups_;
  }
  // Waits until at least `n` reads are held; whether they are.
  bool waitHeld(int n, std::chrono::seconds wait = std::chrono::seconds(60)) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, wait, [&] { return held_ >= n; });
  }

 private:
  std::string dir_;
  int fd_ = -1;
  int stop_ = -1;
  bool mounted_ = false;
  std::thread server_;
  std::mutex m_;
  std::condition_variable cv_;
  int held_ = 0;
  int lookups_ = 0;
  std::map<std::string, uint64_t> nodes_;

  void reply(uint64_t unique, int error, const void* body = nullptr, std::size_t size = 0) {
    fuse_out_header h{};
    h.len = uint32_t(sizeof h + size);
    h.error = error;
    h.unique = unique;
    std::vector<char> out(h.len);
    std::memcpy(out.data(), &h, sizeof h);
    if (size) std::memcpy(out.data() + sizeof h, body, size);
    (void)!::write(fd_, out.data(), out.size());
  }
  static fuse_attr attr(uint64_t node) {
    fuse_attr a{};
    a.ino = node;
    a.mode = node == FUSE_ROOT_ID ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    a.nlink = node == FUSE_ROOT_ID ? 2 : 1;
    a.size = node == FUSE_ROOT_ID ? 0 : FILE_SIZE;
    a.blksize = 4096;
    a.blocks = (a.size + 511) / 512;
    return a;
  }

  void serve() {
    std::vector<char> buf(FUSE_MIN_READ_BUFFER + (1 << 20));
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < ssize_t(sizeof(fuse_in_header))) continue;
      fuse_in_header in;
      std::memcpy(&in, buf.data(), sizeof in);
      const char* body = buf.data() + sizeof in;
      switch (in.opcode) {
        case FUSE_INIT: {
          fuse_init_in init;
          std::memcpy(&init, body, sizeof init);
          fuse_init_out o{};
          o.major = FUSE_KERNEL_VERSION;
          o.minor = std::min<uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
          o.max_readahead = init.max_readahead;
          o.max_write = 1 << 16;
          o.max_background = 16;
          o.congestion_threshold = 12;
          o.time_gran = 1;
          reply(in.unique, 0, &o, sizeof o);
          break;
        }
        case FUSE_LOOKUP: {
          if (in.nodeid != FUSE_ROOT_ID) {
            reply(in.unique, -ENOENT);
            break;
          }
          const std::string name(body);
          {
            std::lock_guard lock(m_);
            ++lookups_;
          }
          // Never answered.
          if (name.starts_with("stuck")) break;
          auto [it, added] = nodes_.emplace(name, nodes_.size() + 2);
          fuse_entry_out e{};
          e.nodeid = it->second;
          e.entry_valid = e.attr_valid = 3600;
          e.attr = attr(it->second);
          reply(in.unique, 0, &e, sizeof e);
          break;
        }
        case FUSE_GETATTR: {
          fuse_attr_out a{};
          a.attr_valid = 3600;
          a.attr = attr(in.nodeid);
          reply(in.unique, 0, &a, sizeof a);
          break;
        }
        case FUSE_OPEN:
        case FUSE_OPENDIR: {
          fuse_open_out o{};
          // Past the page cache: every read of the caller is one request here.
          o.open_flags = FOPEN_DIRECT_IO;
          reply(in.unique, 0, &o, sizeof o);
          break;
        }
        case FUSE_READ: {
          // Never answered.
          std::lock_guard lock(m_);
          ++held_;
          cv_.notify_all();
          break;
        }
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT:
          break;
        case FUSE_FLUSH:
        case FUSE_RELEASE:
        case FUSE_RELEASEDIR:
        case FUSE_DESTROY:
          reply(in.unique, 0);
          break;
        default:
          reply(in.unique, -ENOSYS);
      }
    }
  }
};

}  // namespace marovek::test
