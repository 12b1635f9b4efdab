// The child's side of writing to the channel: one JSON object per line.
#pragma once

#include <mutex>
#include <string_view>

#include "shared/JS.h"

namespace marovek {

// Writes every byte to fd, waiting up to 1 s at a time while a non-blocking descriptor is
// full. False when the descriptor refuses for good (a write of 0 bytes or an error other
// than EAGAIN or EINTR); part of the bytes may then have been written. A socket whose peer
// has gone gives an error, not SIGPIPE; other descriptors (pipes) are written with write(2).
bool writeAll(int fd, std::string_view bytes);

class LineWriter {
 public:
  // fd < 0: no channel, nothing is ever written.
  explicit LineWriter(int fd) : fd_(fd) {}

  // Writes the compact text of obj and a line feed, whole, under the writer's lock. False
  // when nothing was written: no channel, a value JSON cannot hold (a number that is not
  // finite), or a channel that has failed. After a failed write the writer stops: a later
  // line would otherwise be glued to the half line before it.
  bool send(const JS& obj);

  bool failed() const;

 private:
  int fd_;
  mutable std::mutex mu_;
  bool failed_ = false;
};

}  // namespace marovek
