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

// Drains the socket, many datagrams to a system call: under a flood the Bridge keeps up with
// the sender instead of the kernel dropping a phone's notes for want of room.
void readUdp() {
  static uint8_t bufs[64][2048];
  static Socket::Received got[64];
  for (size_t i = 0; i < 64; ++i) got[i].buffer = bufs[i];
  while (true) {
    int n = Socket::recvMany(sock, got);
    if (n <= 0) return;
    for (int i = 0; i < n; ++i)
      bridge->onPacket({bufs[i], got[i].size}, got[i].from, got[i].fromLen);
  }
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

  // Without SO_REUSEADDR: on Linux it would let another process bind the port and take the
  // phones' datagrams.
  Socket::Listen l;
  l.host = "::";
  l.port = UDP_PORT;
  l.dualStack = true;
  l.nonBlocking = true;
  sock = Socket::bindUdp(l);
  if (sock < 0) {
    log(std::string("Wi-Fi мост UDP: ") + std::strerror(errno));
    std::fflush(stdout);
    ::_exit(1);
  }

  // Room for the datagrams of a moment in which the main queue is busy or not scheduled: a
  // phone's note waits there instead of being dropped while a flood comes in beside it.
  Socket::setReceiveBuffer(sock, 1 << 20);

  static Bridge b(io);
  bridge = &b;
  static auto udpSource = FdSource::read(sock, Queue::main(), readUdp);
  udpSource->resume();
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
