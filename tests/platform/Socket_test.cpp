#include "platform/Socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace marovek {
namespace {

// Closes a descriptor at scope end so a failed assertion leaks nothing.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  operator int() const { return fd; }
};

bool waitFor(int fd, short events) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, 5000) == 1;
}

// Machines with IPv6 switched off cannot run the IPv6 cases; they are skipped there.
bool haveIpv6() {
  static const bool have = [] {
    int fd = Socket::listenTcp({.host = "::1"});
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }();
  return have;
}

bool runnable(const Socket::Listen& l) {
  return l.host.find(':') == std::string::npos || haveIpv6();
}

struct Connected {
  std::string peerHost;  // as the listener's accept saw it
  int peerPort;
  int clientPort;  // the client's own bound port
};

// Listens per options, connects from `from`, accepts and reports both ends' view.
Connected connectOnce(const Socket::Listen& options, const std::string& from) {
  Fd l(Socket::listenTcp(options));
  EXPECT_GE(l, 0) << errno;
  int port = Socket::boundPort(l);
  EXPECT_GT(port, 0);
  auto to = NetAddress::parse(from, static_cast<uint16_t>(port));
  EXPECT_TRUE(to);
  Fd c(Socket::connectTcp(*to));
  EXPECT_GE(c, 0) << errno;
  EXPECT_TRUE(waitFor(c, POLLOUT));
  EXPECT_EQ(Socket::connectError(c), 0);
  EXPECT_TRUE(waitFor(l, POLLIN));
  NetAddress peer;
  Fd a(Socket::accept(l, &peer));
  EXPECT_GE(a, 0) << errno;
  EXPECT_EQ(Socket::peerAddress(a).host(), peer.host());
  return {peer.host(), peer.port(), Socket::boundPort(c)};
}

TEST(SocketTest, PeerAddressesReadAsTheSystemWritesThem) {
  struct Case {
    Socket::Listen listen;
    std::string from, peer;
  } cases[] = {
      {{.host = "127.0.0.1"}, "127.0.0.1", "127.0.0.1"},
      {{.host = "::1"}, "::1", "::1"},
      // An IPv4 client of a dual-stack listener keeps the mapped form.
      {{.host = "::", .dualStack = true}, "127.0.0.1", "::ffff:127.0.0.1"},
      {{.host = "::", .dualStack = true}, "::1", "::1"},
  };
  for (const auto& c : cases) {
    if (!runnable(c.listen)) continue;
    auto r = connectOnce(c.listen, c.from);
    EXPECT_EQ(r.peerHost, c.peer) << c.listen.host << " from " << c.from;
    EXPECT_EQ(r.peerPort, r.clientPort) << c.listen.host << " from " << c.from;
  }
}

TEST(SocketTest, SixOnlyListenerRefusesIpv4) {
  if (!haveIpv6()) GTEST_SKIP() << "no IPv6";
  Fd l(Socket::listenTcp({.host = "::"}));
  ASSERT_GE(l, 0);
  auto to = NetAddress::parse("127.0.0.1", static_cast<uint16_t>(Socket::boundPort(l)));
  Fd c(Socket::connectTcp(*to, false));
  EXPECT_LT(c, 0);
  EXPECT_EQ(errno, ECONNREFUSED);
}

TEST(SocketTest, DescriptorsAreCloseOnExecAndBlockingAsAsked) {
  Fd l(Socket::listenTcp({}));
  ASSERT_GE(l, 0);
  EXPECT_TRUE(::fcntl(l, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(l, F_GETFL) & O_NONBLOCK);

  // Nothing pending: accept says so instead of blocking.
  EXPECT_LT(Socket::accept(l), 0);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);

  auto to = NetAddress::parse("127.0.0.1", static_cast<uint16_t>(Socket::boundPort(l)));
  Fd c(Socket::connectTcp(*to, false));
  ASSERT_GE(c, 0);
  EXPECT_FALSE(::fcntl(c, F_GETFL) & O_NONBLOCK);
  ASSERT_TRUE(waitFor(l, POLLIN));
  Fd a(Socket::accept(l, nullptr, false));
  ASSERT_GE(a, 0);
  EXPECT_TRUE(::fcntl(a, F_GETFD) & FD_CLOEXEC);
  EXPECT_FALSE(::fcntl(a, F_GETFL) & O_NONBLOCK);

  ASSERT_TRUE(Socket::setNonBlocking(a, true));
  EXPECT_TRUE(::fcntl(a, F_GETFL) & O_NONBLOCK);
  ASSERT_TRUE(Socket::setCloseOnExec(a, false));
  EXPECT_FALSE(::fcntl(a, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(Socket::setNoDelay(a, true));
  EXPECT_TRUE(Socket::setReceiveTimeout(a, 0.25));
  EXPECT_FALSE(Socket::setReceiveTimeout(a, -1));
}

TEST(SocketTest, ReceiveTimeoutEndsABlockingRead) {
  Fd l(Socket::listenTcp({}));
  auto to = NetAddress::parse("127.0.0.1", static_cast<uint16_t>(Socket::boundPort(l)));
  Fd c(Socket::connectTcp(*to, false));
  ASSERT_GE(c, 0);
  ASSERT_TRUE(Socket::setReceiveTimeout(c, 0.1));
  char b;
  EXPECT_LT(::recv(c, &b, 1, 0), 0);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
}

TEST(SocketTest, SendToAClosedPeerFailsWithoutSignal) {
  Fd l(Socket::listenTcp({}));
  auto to = NetAddress::parse("127.0.0.1", static_cast<uint16_t>(Socket::boundPort(l)));
  Fd c(Socket::connectTcp(*to, false));
  ASSERT_TRUE(waitFor(l, POLLIN));
  ::close(Socket::accept(l));
  // The first send may still be taken; the reset makes a later one fail with EPIPE
  // (a SIGPIPE would end the test program here).
  ssize_t n = 0;
  for (int i = 0; i < 100 && n >= 0; ++i) {
    n = Socket::send(c, "x");
    ::usleep(1000);
  }
  EXPECT_LT(n, 0);
  EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
}

TEST(SocketTest, BusyPortIsReported) {
  Fd first(Socket::listenTcp({.reuseAddress = true}));
  ASSERT_GE(first, 0);
  uint16_t port = static_cast<uint16_t>(Socket::boundPort(first));
  Fd second(Socket::listenTcp({.port = port}));
  EXPECT_LT(second, 0);
  EXPECT_EQ(errno, EADDRINUSE);
  EXPECT_LT(Socket::listenTcp({.host = "localhost"}), 0);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_LT(Socket::listenTcp({.host = "127.0.0.1", .dualStack = true}), 0);
}

TEST(SocketTest, TakenUdpPortFailsToBindEvenWithReuseAsked) {
  if (!haveIpv6()) GTEST_SKIP() << "no IPv6";
  Fd first(Socket::bindUdp({.host = "::", .reuseAddress = true, .dualStack = true}));
  ASSERT_GE(first, 0);
  uint16_t port = static_cast<uint16_t>(Socket::boundPort(first));
  Fd second(Socket::bindUdp({.host = "::", .port = port, .reuseAddress = true, .dualStack = true}));
  EXPECT_LT(second, 0);
  EXPECT_EQ(errno, EADDRINUSE);
}

// A port bound plainly and then shared: a plain bind of it still fails (a second program),
// while sockets of this user that ask to share it bind; one connected to a peer gets that
// peer's datagrams alone, the port's own socket everyone else's, and again the peer's once the
// connected one is closed. IPv4 peers come through the dual-stack sockets too.
TEST(SocketTest, ASharedUdpPortHandsAConnectedPeerItsOwnDatagrams) {
  if (!haveIpv6()) GTEST_SKIP() << "no IPv6";
  Socket::Listen l{.host = "::", .dualStack = true};
  Fd port(Socket::bindUdp(l));
  ASSERT_GE(port, 0);
  l.port = static_cast<uint16_t>(Socket::boundPort(port));
  Socket::Listen shared = l;
  shared.reusePort = true;
  EXPECT_LT(Socket::bindUdp(shared), 0);  // not shared yet
  EXPECT_EQ(errno, EADDRINUSE);
  ASSERT_TRUE(Socket::sharePort(port));
  EXPECT_LT(Socket::bindUdp(l), 0);
  EXPECT_EQ(errno, EADDRINUSE);
  for (const std::string host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    auto to = NetAddress::parse(host, l.port);
    Fd peer(Socket::udp(to->family())), stranger(Socket::udp(to->family()));
    ASSERT_GE(peer, 0);
    ASSERT_GE(stranger, 0);
    auto send = [&](int fd, const char* text) { ASSERT_EQ(Socket::sendTo(fd, text, *to), 1); };
    // The one-byte datagrams of a socket: the `expected` count, and any more already there.
    auto read = [&](int fd, size_t expected) {
      std::string got;
      char buf[8];
      while (got.size() < expected && waitFor(fd, POLLIN)) {
        ssize_t n = Socket::recvFrom(fd, buf, sizeof buf, nullptr);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
      }
      for (ssize_t n; (n = Socket::recvFrom(fd, buf, sizeof buf, nullptr)) > 0;)
        got.append(buf, static_cast<size_t>(n));
      return got;
    };
    send(peer, "a");
    ASSERT_TRUE(waitFor(port, POLLIN));
    NetAddress from;
    char buf[8];
    ASSERT_EQ(Socket::recvFrom(port, buf, sizeof buf, &from), 1);
    Fd own(Socket::connectUdp(shared, from));
    ASSERT_GE(own, 0) << errno;
    EXPECT_EQ(Socket::boundPort(own), l.port);
    send(peer, "b");
    send(stranger, "x");
    send(peer, "c");
    EXPECT_EQ(read(own, 2), "bc");
    EXPECT_EQ(read(port, 1), "x");
    ::close(own.fd);
    own.fd = -1;
    send(peer, "d");
    EXPECT_EQ(read(port, 1), "d");
  }
}

// Sharing is for this user's own sockets: another user's asking for it still fails to bind.
TEST(SocketTest, ASharedUdpPortStaysClosedToOtherUsers) {
  if (!haveIpv6()) GTEST_SKIP() << "no IPv6";
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  Fd port(Socket::bindUdp({.host = "::", .dualStack = true}));
  ASSERT_GE(port, 0);
  ASSERT_TRUE(Socket::sharePort(port));
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<uint16_t>(Socket::boundPort(port)));
  const pid_t pid = ::fork();
  if (pid == 0) {
    // System calls only: another thread may have held a lock at the fork.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(2);
    int fd = ::socket(AF_INET6, SOCK_DGRAM, 0), on = 1, off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) _exit(0);
    _exit(errno == EADDRINUSE ? 1 : 3);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

TEST(SocketTest, DatagramsCarryTheSenderAddress) {
  struct Case {
    Socket::Listen listen;
    std::string from, sender;
  } cases[] = {
      {{.host = "127.0.0.1"}, "127.0.0.1", "127.0.0.1"},
      {{.host = "::", .dualStack = true}, "127.0.0.1", "::ffff:127.0.0.1"},
      {{.host = "::1"}, "::1", "::1"},
  };
  for (const auto& c : cases) {
    if (!runnable(c.listen)) continue;
    Fd r(Socket::bindUdp(c.listen));
    ASSERT_GE(r, 0) << c.listen.host;
    auto to = NetAddress::parse(c.from, static_cast<uint16_t>(Socket::boundPort(r)));
    Fd s(Socket::udp(to->family()));
    ASSERT_GE(s, 0);
    ASSERT_EQ(Socket::sendTo(s, std::string("hi\0there", 8), *to), 8);
    ASSERT_TRUE(waitFor(r, POLLIN));
    char buf[64];
    NetAddress from;
    ASSERT_EQ(Socket::recvFrom(r, buf, sizeof buf, &from), 8);
    EXPECT_EQ(std::string(buf, 8), std::string("hi\0there", 8));
    EXPECT_EQ(from.host(), c.sender) << c.listen.host;
    EXPECT_EQ(from.port(), Socket::boundPort(s));
    // Nothing more waiting: a non-blocking receive says so.
    EXPECT_LT(Socket::recvFrom(r, buf, sizeof buf, nullptr), 0);
  }
}

TEST(SocketTest, ManyDatagramsAreReceivedToOneCall) {
  Fd r(Socket::bindUdp({.host = "127.0.0.1"}));
  ASSERT_GE(r, 0);
  auto to = NetAddress::parse("127.0.0.1", static_cast<uint16_t>(Socket::boundPort(r)));
  Fd a(Socket::udp(AF_INET)), b(Socket::udp(AF_INET));
  ASSERT_EQ(Socket::sendTo(a, "one", *to), 3);
  ASSERT_EQ(Socket::sendTo(b, "a longer one", *to), 12);
  ASSERT_EQ(Socket::sendTo(a, "", *to), 0);
  ASSERT_TRUE(waitFor(r, POLLIN));
  uint8_t bufs[4][8];
  Socket::Received got[4];
  for (size_t i = 0; i < 4; ++i) got[i].buffer = bufs[i];
  got[2].from.ss_family = AF_INET6;  // zeroed before the receive
  ASSERT_EQ(Socket::recvMany(r, got), 3);
  EXPECT_EQ(std::string(bufs[0], bufs[0] + got[0].size), "one");
  EXPECT_EQ(std::string(bufs[1], bufs[1] + got[1].size), "a longer");  // cut to the buffer
  EXPECT_EQ(got[2].size, 0u);
  const int ports[] = {Socket::boundPort(a), Socket::boundPort(b), Socket::boundPort(a)};
  for (size_t i = 0; i < 3; ++i) {
    NetAddress from(reinterpret_cast<const sockaddr*>(&got[i].from), got[i].fromLen);
    EXPECT_EQ(from.host(), "127.0.0.1");
    EXPECT_EQ(from.port(), ports[i]);
  }
  EXPECT_LT(Socket::recvMany(r, got), 0);
  EXPECT_EQ(errno, EAGAIN);
}

}  // namespace
}  // namespace marovek
