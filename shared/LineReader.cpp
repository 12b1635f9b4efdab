#include "shared/LineReader.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>

namespace marovek {

LineReader::Fill LineReader::fill(int fd) {
  if (pos_ > 0) {
    // Handed-out lines are gone by now; keep only the unfinished tail.
    buf_.erase(0, pos_);
    scan_ -= pos_;
    pos_ = 0;
  }
  size_t taken = 0;
  while (taken < MAX_LINE) {
    if (!chunkBuf_) chunkBuf_ = std::make_unique<char[]>(chunk_);
    ssize_t n = ::read(fd, chunkBuf_.get(), chunk_);
    if (n > 0) {
      buf_.append(chunkBuf_.get(), static_cast<size_t>(n));
      taken += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return Fill::End;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? Fill::Again : Fill::Failed;
  }
  return Fill::Budget;
}

std::optional<std::string_view> LineReader::line() {
  if (tooLong_) return std::nullopt;
  if (scan_ < pos_) scan_ = pos_;
  const void* lf = std::memchr(buf_.data() + scan_, '\n', buf_.size() - scan_);
  if (!lf) {
    scan_ = buf_.size();
    return std::nullopt;
  }
  size_t end = static_cast<const char*>(lf) - buf_.data();
  if (end - pos_ > MAX_LINE) {
    // Complete or not, a line past the cap is refused; nothing after it is handed out.
    tooLong_ = true;
    return std::nullopt;
  }
  std::string_view out(buf_.data() + pos_, end - pos_);
  pos_ = scan_ = end + 1;
  return out;
}

std::optional<JS> LineReader::object(std::string_view line) {
  auto v = JS::parse(line);
  if (!v || !v->object()) return std::nullopt;
  return v;
}

}  // namespace marovek
