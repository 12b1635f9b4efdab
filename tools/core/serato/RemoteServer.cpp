#include "tools/core/serato/RemoteServer.h"

#include <unistd.h>

#include <utility>

#include "platform/Socket.h"
#include "tools/core/serato/OSC.h"

namespace marovek {

RemoteServer::RemoteServer(std::string name) : peerName(std::move(name)) {}

RemoteServer::~RemoteServer() { stop(); }

void RemoteServer::start(bool /*advertise*/) {
  stop();
  Socket::Listen opts;
  opts.host = "0.0.0.0";
  opts.port = fixedPort;
  opts.backlog = 16;
  lfd = Socket::listenTcp(opts);
  if (lfd < 0) throw OSC::Malformed("Remote: не открыл порт");
  port = static_cast<uint16_t>(Socket::boundPort(lfd));
}

void RemoteServer::stop() {
  if (lfd >= 0) ::close(lfd);
  lfd = -1;
}

}  // namespace marovek
