// A mount whose reads fail for a while, as a network share or a failing disk does: its files
// (those the test puts there) are looked up, opened and stat'ed as usual, but while failing()
// every read of them answers EIO; once it passes they read whole. A FUSE file system served by
// a thread of the test; mounting needs root and /dev/fuse (ok() says whether it was had).
#pragma once

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/SmallDisk.h"

namespace marovek::test {

class FailingMount {
 public:
  FailingMount() {
    // In a mount namespace of the test's own: a test killed meanwhile leaves no mount behind.
    if (ownMounts() != 0) return;
    char tmpl[] = "/tmp/failing-mount-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir_ = tmpl;
    fd_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return;
    const std::string options =
        "fd=" + std::to_string(fd_) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
    if (::mount("failing", dir_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
      return;
    mounted_ = true;
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    server_ = std::thread([this] { serve(); });
  }
  ~FailingMount() {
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
  FailingMount(const FailingMount&) = delete;
  FailingMount& operator=(const FailingMount&) = delete;

  bool ok() const { return mounted_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // The file `name` with these bytes; its path.
  std::string put(const std::string& name, const std::string& bytes) {
    std::lock_guard lock(m_);
    for (auto& f : files_)
      if (f.name == name) f.bytes = bytes;
    if (std::none_of(files_.begin(), files_.end(), [&](const File& f) { return f.name == name; }))
      files_.push_back({name, bytes});
    return path(name);
  }
  void failing(bool on) {
    std::lock_guard lock(m_);
    failing_ = on;
  }
  // Reads answered EIO so far.
  int failed() {
    std::lock_guard lock(m_);
    return failed_;
  }

 private:
  struct File {
    std::string name, bytes;
  };
  std::string dir_;
  int fd_ = -1;
  int stop_ = -1;
  bool mounted_ = false;
  std::thread server_;
  std::mutex m_;
  std::vector<File> files_;  // node i + 2
  bool failing_ = true;
  int failed_ = 0;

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
  // Under m_. Attributes are not cached: a size the test changes is seen at once.
  fuse_attr attr(uint64_t node) {
    fuse_attr a{};
    a.ino = node;
    const bool root = node == FUSE_ROOT_ID;
    a.mode = root ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    a.nlink = root ? 2 : 1;
    a.size = !root && node - 2 < files_.size() ? files_[node - 2].bytes.size() : 0;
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
      std::lock_guard lock(m_);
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
          const std::string name(body);
          auto it = std::find_if(files_.begin(), files_.end(),
                                 [&](const File& f) { return f.name == name; });
          if (in.nodeid != FUSE_ROOT_ID || it == files_.end()) {
            reply(in.unique, -ENOENT);
            break;
          }
          fuse_entry_out e{};
          e.nodeid = uint64_t(it - files_.begin()) + 2;
          e.attr = attr(e.nodeid);
          reply(in.unique, 0, &e, sizeof e);
          break;
        }
        case FUSE_GETATTR: {
          fuse_attr_out a{};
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
          fuse_read_in r;
          std::memcpy(&r, body, sizeof r);
          if (failing_ || in.nodeid < 2 || in.nodeid - 2 >= files_.size()) {
            ++failed_;
            reply(in.unique, -EIO);
            break;
          }
          const std::string& bytes = files_[in.nodeid - 2].bytes;
          const std::size_t from = std::min<std::size_t>(r.offset, bytes.size());
          const std::size_t size = std::min<std::size_t>(r.size, bytes.size() - from);
          reply(in.unique, 0, bytes.data() + from, size);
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
