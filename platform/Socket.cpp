/*
 * Creates, connects and queries TCP and UDP sockets as plain descriptors, keeping no state between
 * calls. Listening and bound sockets go through one helper that parses the address, sets the
 * options and binds; its callers add listen or connect on top and close the descriptor when that
 * step fails. Accepting, and sending or receiving a single message, start again when a signal
 * interrupts them.
 */
#include "platform/Socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

namespace marovek {

namespace {

int openSocket(int family, int type, bool nonBlocking) {
  return ::socket(family, type | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
}

bool setInt(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// Closes fd keeping the errno of the failure that made us give up.
int fail(int fd) {
  int saved = errno;
  ::close(fd);
  errno = saved;
  return -1;
}

// The address is parsed before a descriptor exists, so a bad host has nothing to clean up. The
// options have to be set before bind, because that is when the system checks the port against
// other sockets.
int bindSocket(const Socket::Listen& o, int type) {
  auto addr = NetAddress::parse(o.host, o.port);
  if (!addr) {
    errno = EINVAL;
    return -1;
  }
  if (o.dualStack && addr->family() != AF_INET6) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  int fd = openSocket(addr->family(), type, o.nonBlocking);
  if (fd < 0) return -1;
  if (type == SOCK_STREAM && o.reuseAddress && !setInt(fd, SOL_SOCKET, SO_REUSEADDR, 1))
    return fail(fd);
  if (o.reusePort && !setInt(fd, SOL_SOCKET, SO_REUSEPORT, 1)) return fail(fd);
  // Set either way: the system default for IPV6_V6ONLY is configurable.
  if (addr->family() == AF_INET6 && !setInt(fd, IPPROTO_IPV6, IPV6_V6ONLY, o.dualStack ? 0 : 1))
    return fail(fd);
  if (::bind(fd, addr->sa(), addr->size()) != 0) return fail(fd);
  return fd;
}

}  // namespace

int Socket::listenTcp(const Listen& options) {
  int fd = bindSocket(options, SOCK_STREAM);
  if (fd < 0) return -1;
  if (::listen(fd, options.backlog) != 0) return fail(fd);
  return fd;
}

int Socket::bindUdp(const Listen& options) { return bindSocket(options, SOCK_DGRAM); }

int Socket::udp(int family, bool nonBlocking) {
  if (family != AF_INET && family != AF_INET6) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  return openSocket(family, SOCK_DGRAM, nonBlocking);
}

// The peer is checked first, so an invalid one never takes the port. Binding comes before connect,
// which would otherwise pick the local address and port itself.
int Socket::connectUdp(const Listen& options, const NetAddress& peer) {
  if (!peer.valid()) {
    errno = EINVAL;
    return -1;
  }
  int fd = bindUdp(options);
  if (fd < 0) return -1;
  if (::connect(fd, peer.sa(), peer.size()) != 0) return fail(fd);
  return fd;
}

bool Socket::sharePort(int fd) { return setInt(fd, SOL_SOCKET, SO_REUSEPORT, 1); }

int Socket::accept(int listenFd, NetAddress* peer, bool nonBlocking) {
  int flags = SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0);
  int fd;
  do {
    if (peer) {
      // The system reads this as the room available and overwrites it with the length used, so
      // each try sets it afresh. The peer's size is set on success only.
      socklen_t len = NetAddress::capacity();
      fd = ::accept4(listenFd, peer->storage(), &len, flags);
      if (fd >= 0) peer->setSize(len);
    } else {
      fd = ::accept4(listenFd, nullptr, nullptr, flags);
    }
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int Socket::connectTcp(const NetAddress& to, bool nonBlocking) {
  if (!to.valid()) {
    errno = EINVAL;
    return -1;
  }
  int fd = openSocket(to.family(), SOCK_STREAM, nonBlocking);
  if (fd < 0) return -1;
  if (::connect(fd, to.sa(), to.size()) == 0) return fd;
  // An interrupted connect carries on in the background just like one in progress, so both hand
  // back the descriptor, and connectError gives the outcome once it is writable.
  if (nonBlocking && (errno == EINPROGRESS || errno == EINTR)) return fd;
  return fail(fd);
}

int Socket::connectError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  // Reading SO_ERROR also clears it, so a failure is reported once and a second call may return 0.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

ssize_t Socket::sendTo(int fd, std::string_view data, const NetAddress& to) {
  ssize_t n;
  do n = ::sendto(fd, data.data(), data.size(), MSG_NOSIGNAL, to.sa(), to.size());
  while (n < 0 && errno == EINTR);
  return n;
}

ssize_t Socket::recvFrom(int fd, void* buffer, size_t capacity, NetAddress* from) {
  ssize_t n;
  do {
    if (from) {
      socklen_t len = NetAddress::capacity();
      n = ::recvfrom(fd, buffer, capacity, 0, from->storage(), &len);
      if (n >= 0) from->setSize(len);
    } else {
      n = ::recvfrom(fd, buffer, capacity, 0, nullptr, nullptr);
    }
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t Socket::send(int fd, std::string_view data) {
  ssize_t n;
  // May take fewer bytes than given, on a non-blocking socket above all; the caller sends the
  // rest.
  do n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  return n;
}

bool Socket::setNonBlocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  // Changes one bit and keeps the other status flags. These belong to the open socket, so
  // duplicates of the descriptor change mode too.
  int want = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return want == flags || ::fcntl(fd, F_SETFL, want) == 0;
}

bool Socket::setCloseOnExec(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return false;
  // Unlike O_NONBLOCK, this flag belongs to the single descriptor; duplicates keep their own.
  int want = on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC);
  return want == flags || ::fcntl(fd, F_SETFD, want) == 0;
}

bool Socket::setNoDelay(int fd, bool on) { return setInt(fd, IPPROTO_TCP, TCP_NODELAY, on); }

int Socket::recvMany(int fd, std::span<Received> into) {
  constexpr size_t MAX = 64;
  // A span of 100 entries is served as its first 64; the rest stay untouched and need another
  // call.
  if (into.size() > MAX) into = into.first(MAX);
  iovec iov[MAX];
  mmsghdr msgs[MAX] = {};
  for (size_t i = 0; i < into.size(); ++i) {
    into[i].from = {};
    iov[i] = {into[i].buffer.data(), into[i].buffer.size()};
    msgs[i].msg_hdr.msg_name = &into[i].from;
    msgs[i].msg_hdr.msg_namelen = sizeof into[i].from;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  // Returns at once even on a blocking socket, and is not retried after a signal. On -1 the loop
  // below does not run, so size and fromLen keep their earlier values.
  const int n = ::recvmmsg(fd, msgs, static_cast<unsigned>(into.size()), MSG_DONTWAIT, nullptr);
  for (int i = 0; i < n; ++i) {
    into[static_cast<size_t>(i)].size = msgs[i].msg_len;
    into[static_cast<size_t>(i)].fromLen = msgs[i].msg_hdr.msg_namelen;
  }
  return n;
}

bool Socket::setReceiveBuffer(int fd, int bytes) {
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

bool Socket::setReceiveTimeout(int fd, double seconds) {
  // Written as a negated comparison so that NaN is refused too. The upper bound keeps the
  // conversion to time_t in range. Zero means waiting without a limit.
  if (!(seconds >= 0) || seconds > 1e9) {
    errno = EINVAL;
    return false;
  }
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(seconds);
  tv.tv_usec = static_cast<suseconds_t>(std::lround((seconds - tv.tv_sec) * 1e6));
  // Rounding can reach a full second, which the system refuses as microseconds: 1.9999996 gives 1
  // s and 1000000 us, carried here to 2 s and 0 us.
  if (tv.tv_usec >= 1000000) {
    ++tv.tv_sec;
    tv.tv_usec -= 1000000;
  }
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

int Socket::boundPort(int fd) {
  NetAddress a = localAddress(fd);
  return a.valid() ? a.port() : -1;
}

NetAddress Socket::localAddress(int fd) {
  NetAddress a;
  socklen_t len = NetAddress::capacity();
  if (::getsockname(fd, a.storage(), &len) == 0) a.setSize(len);
  return a;
}

NetAddress Socket::peerAddress(int fd) {
  NetAddress a;
  socklen_t len = NetAddress::capacity();
  if (::getpeername(fd, a.storage(), &len) == 0) a.setSize(len);
  return a;
}

}  // namespace marovek
