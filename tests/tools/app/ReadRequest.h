// Test servers' side of a request: its head and a Content-Length body, read from a blocking
// socket.
#pragma once

#include <sys/socket.h>

#include <string>

namespace marovek::app {

inline std::string readRequest(int fd) {
  std::string in;
  char buf[4096];
  for (;;) {
    size_t end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t len = 0, at = in.find("Content-Length: ");
      if (at != std::string::npos && at < end) len = std::stoul(in.substr(at + 16));
      if (in.size() >= end + 4 + len) return in;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return in;
    in.append(buf, size_t(n));
  }
}

}  // namespace marovek::app
