// The child's end of the channel to its parent: an inherited stream descriptor named by
// NODE_CHANNEL_FD, one JSON object per line in both directions.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "shared/JS.h"
#include "shared/LineReader.h"
#include "shared/LineWriter.h"

namespace marovek {

class FdSource;
class Queue;

class Channel {
 public:
  // NODE_CHANNEL_FD as a signed 32-bit decimal number ("+3" is 3); -1 when it is absent or
  // anything else.
  static int envFd();
  static int parseFd(const char* text);

  // fd < 0: no channel; the program runs without one, writing and receiving nothing.
  explicit Channel(int fd, size_t readSize = 65536);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  bool open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Called on the reading queue: each object line in order, then once at the end of the
  // channel (the parent closed it, a read failed, or a line passed LineReader::MAX_LINE).
  // Complete lines read before the end are delivered first.
  std::function<void(const JS&)> onMessage;
  std::function<void()> onEnd;

  // Starts reading on the queue (the main queue by default): a first pass is queued at once,
  // so work queued before start() runs before the first message. Nothing without a channel.
  void start(Queue& queue);
  void start();

  // One object as one line; false when nothing was written (see LineWriter::send).
  bool send(const JS& obj) { return writer_.send(obj); }

  // True for an object whose "cmd" is a text beginning with "NODE_": the runtime's own
  // messages, which the Bridge does not take.
  static bool nodeCommand(const JS& obj);

 private:
  void onReadable();
  void end();

  int fd_;
  LineReader reader_;
  LineWriter writer_;
  std::shared_ptr<FdSource> source_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // held weakly by queued work
  bool ended_ = false;
};

}  // namespace marovek
