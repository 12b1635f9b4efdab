// Cuts the bytes of a channel descriptor into lines. Reads drain the descriptor in chunks so
// that one wake-up handles a burst; a line that grows past MAX_LINE is refused instead of
// growing the buffer without bound.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shared/JS.h"

namespace marovek {

class LineReader {
 public:
  static constexpr size_t MAX_LINE = 16u << 20;

  enum class Fill {
    Again,   // nothing more to read now (EAGAIN)
    Budget,  // read as much as one pass may; cut lines and come back
    End,     // the other side closed
    Failed,  // a read error other than EAGAIN or EINTR
  };

  explicit LineReader(size_t chunk = 65536) : chunk_(chunk) {}

  // Reads the non-blocking descriptor until it has nothing more, it ends, or one pass's
  // budget (MAX_LINE bytes) is read.
  Fill fill(int fd);
  // Adds bytes as if read.
  void append(std::string_view bytes) { buf_.append(bytes); }

  // The next complete line without its line feed; valid until the next fill or append.
  std::optional<std::string_view> line();
  // True once a line longer than MAX_LINE has been met, finished or not (only meaningful once
  // line() has given out every line it will); no line is handed out after it.
  bool overLong() const { return tooLong_ || buf_.size() - pos_ > MAX_LINE; }
  size_t pending() const { return buf_.size() - pos_; }

  // A line's value when it is a JSON object (white space around it allowed), else nothing.
  static std::optional<JS> object(std::string_view line);

 private:
  size_t chunk_;
  std::unique_ptr<char[]> chunkBuf_;
  std::string buf_;
  size_t pos_ = 0;   // start of the bytes not yet handed out
  size_t scan_ = 0;  // bytes before this offset hold no line feed
  bool tooLong_ = false;
};

}  // namespace marovek
