#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/NetAddress.h"

namespace marovek {

// Thin helpers over BSD sockets. Every descriptor they create is close-on-exec; the caller
// owns it and closes it with ::close. Failures return -1 (or false) with errno set.
class Socket {
 public:
  struct Listen {
    std::string host = "127.0.0.1";  // numeric; "0.0.0.0" or "::" for every interface
    uint16_t port = 0;               // 0 = ephemeral, see boundPort
    int backlog = 16;
    bool reuseAddress = true;  // SO_REUSEADDR; TCP only, see bindUdp
    bool dualStack = false;    // an IPv6 socket that also takes IPv4 peers (as ::ffff:…)
    bool nonBlocking = true;
    // SO_REUSEPORT before the bind: joins a port whose every socket has it and belongs to
    // this user (see sharePort).
    bool reusePort = false;
  };

  // A bound and listening TCP socket.
  static int listenTcp(const Listen& options);
  // A bound UDP socket; backlog and reuseAddress are ignored. On Linux SO_REUSEADDR would let
  // a second process bind the same UDP port and take its datagrams; a taken port must fail
  // to bind instead, as it does on BSD systems.
  static int bindUdp(const Listen& options);
  // An unbound UDP socket of the family (AF_INET or AF_INET6), for sending.
  static int udp(int family, bool nonBlocking = true);
  // A UDP socket bound per options and connected to peer. On a port shared with reusePort,
  // the system hands it that peer's datagrams alone, in a buffer of its own, and the port's
  // unconnected socket gets the rest.
  static int connectUdp(const Listen& options, const NetAddress& peer);
  // SO_REUSEPORT on a bound socket: this user's later sockets that ask for it (reusePort) may
  // bind the port too, while every other bind of it still fails, a plain one of this user
  // included.
  static bool sharePort(int fd);

  // One pending connection, or -1 (errno EAGAIN when none is pending). peer, when given,
  // receives the peer's address.
  static int accept(int listenFd, NetAddress* peer = nullptr, bool nonBlocking = true);
  // A TCP connection to a numeric address. Non-blocking connects return the descriptor
  // while the connection is still in progress; wait for writability, then connectError.
  static int connectTcp(const NetAddress& to, bool nonBlocking = true);
  // The pending error of a non-blocking connect (SO_ERROR); 0 once connected.
  static int connectError(int fd);

  // send/recv of one datagram. sendTo returns the bytes sent or -1; recvFrom returns the
  // datagram size (truncated to capacity) or -1.
  static ssize_t sendTo(int fd, std::string_view data, const NetAddress& to);
  static ssize_t recvFrom(int fd, void* buffer, size_t capacity, NetAddress* from);
  // Datagrams waiting on a socket, many to a system call (at most 64): each into its buffer,
  // cut to the buffer's size, with the sender's address (zeroed first). The count received;
  // 0 or -1 (errno) when none was.
  struct Received {
    std::span<uint8_t> buffer;
    size_t size = 0;
    sockaddr_storage from{};
    socklen_t fromLen = 0;
  };
  static int recvMany(int fd, std::span<Received> into);
  // A stream send that never raises SIGPIPE (the peer's close is an EPIPE error instead).
  static ssize_t send(int fd, std::string_view data);

  static bool setNonBlocking(int fd, bool on);
  static bool setCloseOnExec(int fd, bool on);
  static bool setNoDelay(int fd, bool on);
  static bool setReceiveTimeout(int fd, double seconds);
  // SO_RCVBUF; the system caps it at its own limit without failing.
  static bool setReceiveBuffer(int fd, int bytes);

  // The port the socket is bound to (getsockname), or -1.
  static int boundPort(int fd);
  // The socket's local and remote addresses; invalid NetAddress on failure.
  static NetAddress localAddress(int fd);
  static NetAddress peerAddress(int fd);
};

}  // namespace marovek
