/*
 * Sends JSON objects as lines over a descriptor: each is checked and turned into text first, then
 * written under a lock that also guards the failure flag, so lines from several threads do not
 * mix.
 */
#include "shared/LineWriter.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>

namespace marovek {

namespace {

ssize_t writeSome(int fd, const char* p, size_t n) {
  // send comes first because MSG_NOSIGNAL has no counterpart in write; ENOTSOCK shows that the
  // descriptor needs write instead.
  ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
  if (r < 0 && errno == ENOTSOCK) r = ::write(fd, p, n);
  return r;
}

// Searches nested values too, since the JSON writer would silently turn a non-finite number into
// null.
bool finite(const JS& v) {
  if (auto n = v.number()) return std::isfinite(*n);
  if (auto* a = v.array()) {
    for (const JS& e : *a)
      if (!finite(e)) return false;
  } else if (auto* o = v.object()) {
    for (const auto& p : *o)
      if (!finite(p.second)) return false;
  }
  return true;
}

}  // namespace

bool writeAll(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = writeSome(fd, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return false;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    // The result of the wait is not needed: the next write shows whether there is room.
    pollfd pfd{fd, POLLOUT, 0};
    ::poll(&pfd, 1, 1000);
  }
  return true;
}

bool LineWriter::send(const JS& obj) {
  if (fd_ < 0 || !finite(obj)) return false;
  std::string line = obj.text();
  line += '\n';
  std::lock_guard lock(mu_);
  if (failed_) return false;
  if (!writeAll(fd_, line)) failed_ = true;
  return !failed_;
}

bool LineWriter::failed() const {
  std::lock_guard lock(mu_);
  return failed_;
}

}  // namespace marovek
