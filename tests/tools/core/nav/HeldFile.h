#pragma once
// A file whose reader waits until the test hands it its bytes: a pipe held open for writing.
// The reader is this process or another one (the built core). Whoever reads it on a queue holds
// that queue until then; the bytes come by themselves after a while, so that such a reader ends
// (and fails the test) rather than hangs.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace marovek::test {

class HeldFile {
 public:
  HeldFile(const std::string& path, std::string bytes, pid_t reader = ::getpid(),
           std::chrono::milliseconds bound = std::chrono::seconds(5))
      : path_(path), bytes_(std::move(bytes)), reader_(reader) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ::mkfifo(path.c_str(), 0600);
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);  // a writer: the reader's open returns
    guard_ = std::thread([this, bound] {
      {
        std::unique_lock lock(m_);
        cv_.wait_for(lock, bound, [this] { return go_; });
      }
      // More than a pipe holds goes as the reader takes it; a reader that is gone takes
      // nothing, and the writing gives up.
      const auto end = std::chrono::steady_clock::now() + bound;
      ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
      for (size_t at = 0; at < bytes_.size() && std::chrono::steady_clock::now() < end;) {
        const ssize_t n = ::write(fd_, bytes_.data() + at, bytes_.size() - at);
        if (n > 0) {
          at += static_cast<size_t>(n);
          continue;
        }
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 100);
      }
      ::close(fd_);
      written_ = true;
    });
  }
  ~HeldFile() { release(); }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  // The reader holds the pipe open: its read has begun and waits for the bytes.
  bool held() const { return holders() >= (reader_ == ::getpid() ? 2 : 1); }
  // Once the reader has opened the pipe (bounded): a pipe that no one holds open loses its bytes.
  void release() {
    for (int i = 0; i < 5000 && !written_ && !held(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
      std::lock_guard lock(m_);
      go_ = true;
    }
    cv_.notify_all();
    if (guard_.joinable()) guard_.join();
  }
  bool written() const { return written_; }

 private:
  // How many of the reader's descriptors stand for the pipe.
  int holders() const {
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(
             "/proc/" + std::to_string(reader_) + "/fd", ec)) {
      std::error_code lec;
      // Replaced meanwhile by a file of the same name, it is the pipe still.
      const std::string to = std::filesystem::read_symlink(e.path(), lec).string();
      n += to == path_ || to == path_ + " (deleted)" ? 1 : 0;
    }
    return n;
  }
  std::string path_;
  std::string bytes_;
  pid_t reader_;
  int fd_ = -1;
  std::mutex m_;
  std::condition_variable cv_;
  bool go_ = false;
  std::atomic<bool> written_{false};
  std::thread guard_;
};

}  // namespace marovek::test
