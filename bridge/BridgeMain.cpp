#include "bridge/BridgeMain.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "bridge/Bridge.h"
#include "bridge/Midi.h"
#include "platform/FdSource.h"
#include "platform/Queue.h"
#include "platform/SignalSource.h"
#include "platform/Socket.h"
#include "platform/jack/JackClients.h"
#include "shared/Channel.h"

namespace marovek::bridge {

namespace {

constexpr uint16_t UDP_PORT = 47400;
const char* const NAME = "MAROVEK WiFi";

int sock = -1;
MidiRef toSeratoEP = 0;
MidiRef fromSeratoEP = 0;
Bridge* bridge = nullptr;

[[noreturn]] void stop() {
  if (bridge) bridge->clock().stop();
  if (sock >= 0) ::close(sock);
  Midi::shared().dispose(toSeratoEP);
  Midi::shared().dispose(fromSeratoEP);
  std::fflush(stdout);
  ::_exit(0);
}

void log(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
}

// A socket of the UDP port and its reader: the port's own, or an entry's, connected to its
// phone. Dropping it closes the socket.
class PortSocket {
 public:
  explicit PortSocket(int fd)
      : fd_(fd), source_(FdSource::read(fd, Queue::main(), [fd] { read(fd); })) {
    source_->resume();
  }
  ~PortSocket() {
    source_->cancel();
    // At once, not later from the loop: a new entry of the same phone connects a socket of
    // its own, which must be the only one the system can hand that phone's datagrams to.
    ::close(fd_);
  }
  PortSocket(const PortSocket&) = delete;
  PortSocket& operator=(const PortSocket&) = delete;

 private:
  // Many datagrams to a system call, so that the Bridge keeps up with a flood, but one call a
  // turn: the loop comes back while datagrams wait, after the other sockets, the watchdog and
  // the core's messages. A flooded socket delays the others by one call's datagrams a turn,
  // which counts when the Bridge is short of processor time.
  static void read(int fd) {
    static uint8_t bufs[64][2048];
    static Socket::Received got[64];
    for (size_t i = 0; i < 64; ++i) got[i].buffer = bufs[i];
    // Nothing, or a phone's refusal of a pong reported once on its socket: the datagrams
    // behind it come on the next turn.
    const int n = Socket::recvMany(fd, got);
    // An entry's socket may get a stranger's datagram in the moment between its bind and its
    // connect: each is taken by the address it came from. One may end the entry, and so this
    // socket; what was read is handled all the same.
    for (int i = 0; i < n; ++i)
      bridge->onPacket({bufs[i], got[i].size}, got[i].from, got[i].fromLen);
  }

  int fd_;
  std::shared_ptr<FdSource> source_;
};

Socket::Listen portOptions() {
  Socket::Listen l;
  l.host = "::";
  l.port = UDP_PORT;
  l.dualStack = true;
  l.nonBlocking = true;
  return l;
}

}  // namespace

void bridgeMain() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int ipcFd = Channel::envFd();
  // The MIDI server's going and coming, said once each.
  JackClients::onServer([](bool present, bool first) {
    Queue::main().async(
        [line = "Wi-Fi мост: " + JackClients::serverLine(present, first)] { log(line); });
  });
  toSeratoEP = Midi::shared().virtualSource(NAME);

  static Channel channel(ipcFd);
  Bridge::Io io;
  io.toSerato = [](const Bytes& b) { Midi::shared().received(toSeratoEP, b); };
  io.toCore = [](const JS& obj) { channel.send(obj); };
  io.log = log;
  io.udpSend = [](const std::string& bytes, const Phone& phone) {
    (void)::sendto(sock, bytes.data(), bytes.size(), MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr*>(&phone.addr), phone.len);
  };

  io.openSocket = [](const Phone& phone) -> std::shared_ptr<void> {
    Socket::Listen l = portOptions();
    l.reusePort = true;
    int fd = Socket::connectUdp(
        l, NetAddress(reinterpret_cast<const sockaddr*>(&phone.addr), phone.len));
    // Without one the phone's datagrams still come to the port's own socket.
    if (fd < 0) return nullptr;
    return std::make_shared<PortSocket>(fd);
  };

  // Without SO_REUSEADDR: on Linux it would let another process bind the port and take the
  // phones' datagrams. Shared only once bound, and only with sockets of this user that ask
  // for it: the phones' own. Another program holding the port, or a second Bridge, still
  // fails the bind.
  sock = Socket::bindUdp(portOptions());
  if (sock < 0) {
    log(std::string("Wi-Fi мост UDP: ") + std::strerror(errno));
    std::fflush(stdout);
    ::_exit(1);
  }

  // Room for the datagrams of a moment in which the main queue is busy or not scheduled. An
  // admitted phone's go to a socket of its own (openSocket); here wait a new phone's first
  // ones, beside whatever strangers send.
  Socket::setReceiveBuffer(sock, 1 << 20);
  Socket::sharePort(sock);

  static Bridge b(io);
  bridge = &b;
  new PortSocket(sock);  // for the life of the process
  b.startSweep();
  b.pads().start(Pads::midiPorts());
  fromSeratoEP = Midi::shared().virtualDestination(NAME, false, [](const Bytes& m) {
    if (m.size() != 3) return;
    Queue::main().async([m] { bridge->feedback(m); });
  });

  channel.onMessage = [](const JS& obj) { bridge->onMessage(obj); };
  channel.onEnd = [] { stop(); };
  channel.start(Queue::main());

  static auto term = SignalSource::make(SIGTERM, Queue::main(), [] { stop(); });
  static auto intr = SignalSource::make(SIGINT, Queue::main(), [] { stop(); });
  if (term) term->resume();
  if (intr) intr->resume();
  Queue::runMain();
}

}  // namespace marovek::bridge
