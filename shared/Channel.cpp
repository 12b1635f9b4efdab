/*
 * Reads lines from a descriptor on a queue and hands those that parse as objects to onMessage.
 * start() makes the descriptor non-blocking, watches it and queues a first pass; both routes lead
 * to onReadable(), which empties the line reader before it decides whether to call end(). Set the
 * callbacks before start(), as the queue may use them from then on.
 */
#include "shared/Channel.h"

#include <fcntl.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/FdSource.h"
#include "platform/Queue.h"
#include "shared/Log.h"

namespace marovek {

int Channel::envFd() { return parseFd(std::getenv("NODE_CHANNEL_FD")); }

int Channel::parseFd(const char* text) {
  if (!text || !*text) return -1;
  const char* b = text;
  const char* e = text + std::strlen(text);
  // from_chars takes no '+', so it is skipped here; "+-3" must not then pass as -3.
  if (*b == '+') {
    ++b;
    if (b == e || *b == '-') return -1;
  }
  int32_t v = 0;
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e) return -1;
  return v;
}

Channel::Channel(int fd, size_t readSize) : fd_(fd), reader_(readSize), writer_(fd) {}

Channel::~Channel() {
  if (source_) source_->cancel();
}

void Channel::start() { start(Queue::main()); }

void Channel::start(Queue& queue) {
  if (fd_ < 0 || source_) return;
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  source_ = FdSource::read(fd_, queue, [this] { onReadable(); });
  source_->resume();
  // One pass now: a number that names no open descriptor, or one the loop cannot watch,
  // ends the channel at once instead of leaving the program waiting forever.
  std::weak_ptr<bool> alive = alive_;
  // Queued work can outlive the Channel; the expired weak pointer then keeps it from using this.
  queue.async([this, alive] {
    if (alive.lock()) onReadable();
  });
}

void Channel::onReadable() {
  if (ended_) return;
  LineReader::Fill fill = reader_.fill(fd_);
  while (auto line = reader_.line()) {
    if (auto obj = LineReader::object(*line); obj && onMessage) onMessage(*obj);
    if (ended_) return;
  }
  if (reader_.overLong()) {
    Log::line("channel: a line from the parent is longer than " +
              std::to_string(LineReader::MAX_LINE) + " bytes, closing the channel");
    end();
  } else if (fill == LineReader::Fill::End || fill == LineReader::Fill::Failed) {
    end();
  }
}

void Channel::end() {
  // Set before onEnd runs, so that a pass still queued returns at once and the end is reported
  // only once.
  ended_ = true;
  if (source_) source_->cancel();
  if (onEnd) onEnd();
}

bool Channel::nodeCommand(const JS& obj) {
  const JS* cmd = obj["cmd"];
  return cmd && cmd->string() && cmd->string()->starts_with("NODE_");
}

}  // namespace marovek
