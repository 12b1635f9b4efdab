#include "tools/core/process/Child.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/FdSource.h"
#include "platform/ProcessSource.h"
#include "platform/Queue.h"
#include "platform/Socket.h"
#include "platform/Spawn.h"
#include "shared/Log.h"

namespace marovek {

std::shared_ptr<Child> Child::make(std::string path) {
  return std::make_shared<Child>(Token{}, std::move(path));
}

Child::Child(Token, std::string p) : path(std::move(p)) {}

Child::~Child() {
  // Sources hold us weakly; stop them so nothing fires into a dead object's descriptor.
  if (rsrc_) rsrc_->cancel();
  if (wsrc_) wsrc_->cancel();
  // The exit source stays: it still reaps the process, and finds nobody to tell.
  if (fd_ >= 0 && !rsrc_) ::close(fd_);
}

bool Child::connected() const {
  std::lock_guard lock(mu_);
  return fd_ >= 0;
}

pid_t Child::pid() const {
  std::lock_guard lock(mu_);
  return pid_;
}

void Child::report(std::string_view text) {
  std::string line = "child " + path + ": " + std::string(text);
  if (log) {
    log(line);
  } else {
    Log::line(line);
  }
}

bool Child::start() {
  if (pid_ != 0 || fd_ >= 0) return false;
  int sv[2];
  if (!Spawn::socketPair(sv)) return false;
  Spawn::Options o;
  o.open(0, "/dev/null", O_RDONLY)
      .dup(sv[1], 3)
      .setEnv("NODE_CHANNEL_FD", "3")
      .setEnv("NODE_CHANNEL_SERIALIZATION_MODE", "json");
  pid_t pid = Spawn::start(path, {}, o);
  ::close(sv[1]);
  if (pid <= 0) {
    ::close(sv[0]);
    return false;
  }
  Socket::setNonBlocking(sv[0], true);
  {
    std::lock_guard lock(mu_);
    pid_ = pid;
    fd_ = sv[0];
  }

  std::weak_ptr<Child> weak = weak_from_this();
  int fd = sv[0];
  rsrc_ = FdSource::read(fd, Queue::main(), [weak] {
    if (auto self = weak.lock()) self->onReadable();
  });
  // Our end is closed once reading has stopped for good; writers check fd_ under the lock.
  rsrc_->setCancelHandler([fd] { ::close(fd); });
  // A descriptor takes one watch in the loop, so the write source watches a duplicate.
  int wfd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (wfd >= 0) {
    wsrc_ = FdSource::write(wfd, Queue::main(), [weak] {
      if (auto self = weak.lock()) self->onWritable();
    });
    wsrc_->setCancelHandler([wfd] { ::close(wfd); });
  }
  rsrc_->resume();
  exit_ = ProcessSource::make(pid, Queue::main(), [weak](ExitStatus st) {
    if (auto self = weak.lock()) self->onExited(st.value());
  });
  if (exit_) exit_->resume();
  return true;
}

bool Child::deliver() {
  while (auto line = buf_.line()) {
    if (auto obj = LineReader::object(*line); obj && onMessage) onMessage(*obj);
    if (!connected()) return false;
  }
  return true;
}

void Child::onReadable() {
  int fd;
  {
    std::lock_guard lock(mu_);
    fd = fd_;
  }
  if (fd < 0) return;
  LineReader::Fill fill = buf_.fill(fd);
  // Lines that arrived with the end of file still count.
  if (!deliver()) return;
  if (buf_.overLong()) {
    report("a line longer than " + std::to_string(LineReader::MAX_LINE) +
           " bytes, closing the channel");
    closed();
  } else if (fill == LineReader::Fill::End || fill == LineReader::Fill::Failed) {
    closed();
  }
}

void Child::drain() {
  for (;;) {
    int fd;
    {
      std::lock_guard lock(mu_);
      fd = fd_;
    }
    if (fd < 0) return;
    LineReader::Fill fill = buf_.fill(fd);
    if (!deliver() || fill != LineReader::Fill::Budget) return;
  }
}

void Child::onExited(int status) {
  {
    std::lock_guard lock(mu_);
    reaped_ = true;
  }
  // The child's last lines may still sit in the socket: read them before closing.
  drain();
  closed();
  if (onExit) onExit(status);
}

void Child::closed() {
  std::lock_guard lock(mu_);
  if (wsrc_) wsrc_->cancel();
  if (rsrc_)
    rsrc_->cancel();  // closes the descriptor
  else if (fd_ >= 0)
    ::close(fd_);
  rsrc_.reset();
  wsrc_.reset();
  fd_ = -1;
  out_.clear();
  outPos_ = 0;
  writing_ = false;
}

void Child::send(const JS& value) {
  {
    std::lock_guard lock(mu_);
    if (fd_ < 0 || writeFailed_) return;
  }
  std::string line = value.text();
  line += '\n';
  bool overflow = false;
  {
    std::lock_guard lock(mu_);
    if (fd_ < 0 || writeFailed_) return;
    if (out_.size() - outPos_ + line.size() > MAX_QUEUED) {
      // The child has stopped reading; closing is better than holding the caller or memory.
      writeFailed_ = true;
      out_.clear();
      outPos_ = 0;
      if (wsrc_ && writing_) wsrc_->suspend();
      writing_ = false;
      overflow = true;
    } else {
      if (outPos_ > 0 && outPos_ == out_.size()) {
        out_.clear();
        outPos_ = 0;
      }
      out_ += line;
      flushLocked();
    }
  }
  if (overflow) {
    report("the child does not read, more than " + std::to_string(MAX_QUEUED) +
           " bytes waiting, closing the channel");
    // The descriptor is closed on the main queue only, where it is read.
    std::weak_ptr<Child> weak = weak_from_this();
    Queue::main().async([weak] {
      if (auto self = weak.lock()) self->closed();
    });
  }
}

void Child::flushLocked() {
  while (outPos_ < out_.size()) {
    ssize_t n = Socket::send(fd_, std::string_view(out_).substr(outPos_));
    if (n > 0) {
      outPos_ += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (outPos_ >= 65536 && outPos_ * 2 >= out_.size()) {
        out_.erase(0, outPos_);
        outPos_ = 0;
      }
      if (!writing_ && wsrc_) {
        wsrc_->resume();
        writing_ = true;
      }
      return;
    }
    // The child has gone: drop what waits; end of file on the read side closes the channel.
    writeFailed_ = true;
    break;
  }
  out_.clear();
  outPos_ = 0;
  if (writing_ && wsrc_) {
    wsrc_->suspend();
    writing_ = false;
  }
}

void Child::onWritable() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  flushLocked();
}

void Child::kill(int signal) {
  std::lock_guard lock(mu_);
  if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
}

}  // namespace marovek
