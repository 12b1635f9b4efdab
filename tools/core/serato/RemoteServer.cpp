/*
 * Listens for TCP connections, announces the port over DNS-SD when asked and keeps a list of the
 * admitted sessions. start opens the socket and ties it to the queue, acceptAll turns waiting
 * connections into sessions, and a closing session leaves the list through serverClosed. The
 * server must be owned by a shared_ptr, since its handlers hold weak references to it.
 */
#include "tools/core/serato/RemoteServer.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "platform/Crypto.h"
#include "platform/FdSource.h"
#include "platform/NetAddress.h"
#include "platform/Socket.h"
#include "platform/dnssd/DnsServiceRegistration.h"
#include "tools/core/serato/OSC.h"

namespace marovek {

const std::array<const char*, 10> RemoteServer::TOPICS = {
    "/Register/Status/Deck/Playhead",
    "/Register/Status/Deck/Song/Title",
    "/Register/Status/Deck/Song/Artist",
    "/Register/Status/Deck/Song/Filepath",
    "/Register/Status/Deck/Song/Valid",
    "/Register/Status/Deck/Loop/AutoLoopOn",
    "/Register/Status/Deck/Loop/BeatLength",
    "/Register/Status/Deck/Loop/LoopRollOn",
    "/Register/Status/Video/Deck/Mixer/Upfader",
    "/Register/Status/Video/Mixer/Crossfader",
};

RemoteServer::RemoteServer(std::string name, Queue& queue)
    : peerName(std::move(name)), peerUuid(Crypto::uuid(Crypto::Case::lower)), q(&queue) {}

RemoteServer::~RemoteServer() { stop(); }

std::string RemoteServer::hostName() {
  // gethostname may leave a cut name unterminated; the last zero byte, kept out of the size, ends
  // it.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

std::string RemoteServer::serviceName(const std::string& host) const {
  return peerName + " @ " + host;
}

void RemoteServer::start(bool advertise) { start(hostName(), advertise); }

void RemoteServer::start(const std::string& host, bool advertise) {
  // A key set by the caller or found by an earlier start is kept; if none was found, each start
  // looks again.
  if (!secret) secret = RemoteSession::loadSecret();
  // A second start without stop keeps the sessions but not a second listening socket.
  if (acc) acc->cancel();
  if (lfd >= 0) ::close(lfd);
  dns.reset();
  Socket::Listen opts;
  opts.host = "0.0.0.0";
  opts.port = fixedPort;
  opts.backlog = 16;
  opts.reuseAddress = true;
  opts.nonBlocking = true;
  lfd = Socket::listenTcp(opts);
  if (lfd < 0) throw OSC::Malformed("Remote: не открыл порт");
  // With fixedPort 0 the system picks the port, so the real one is read back before it is
  // announced.
  port = static_cast<uint16_t>(Socket::boundPort(lfd));

  // The server owns acc, so a strong reference in its handler would form a cycle.
  std::weak_ptr<RemoteServer> weak = weak_from_this();
  acc = FdSource::read(lfd, *q, [weak] {
    if (auto self = weak.lock()) self->acceptAll();
  });
  acc->resume();
  if (advertise) announce(host);
}

void RemoteServer::announce(const std::string& host) {
  DnsServiceRegistration::Service svc;
  svc.name = serviceName(host);
  svc.type = SERVICE_TYPE;
  svc.port = port;
  svc.txt = std::string(1, '\0');  // an empty TXT record
  dns = DnsServiceRegistration::announce(svc, *q);
}

void RemoteServer::acceptAll() {
  // A callback below may drop the last outside reference to the server.
  auto keep = shared_from_this();
  // Tested on each round because a callback may call stop, which sets lfd to -1.
  while (lfd >= 0) {
    NetAddress peer;
    int fd = Socket::accept(lfd, &peer, true);
    if (fd < 0) return;
    std::string address = peer.host();
    if (accept && !accept(address)) {
      ::close(fd);
      continue;
    }
    Socket::setNoDelay(fd, true);
    auto session =
        std::make_shared<RemoteSession>(fd, std::move(address), peerName, peerUuid,
                                        std::vector<std::string>(TOPICS.begin(), TOPICS.end()));
    session->secret = secret;
    std::weak_ptr<RemoteServer> weak = weak_from_this();
    session->serverClosed = [weak](RemoteSession& s) {
      auto self = weak.lock();
      if (!self) return;
      // This may drop the list's reference to s; shutdown holds its own while it calls here.
      std::erase_if(self->sessions, [&](const auto& p) { return p.get() == &s; });
    };
    session->onNoSecret = [weak] {
      auto self = weak.lock();
      // One log line per server, however many sessions ask for the missing key.
      if (!self || self->noSecretLogged) return;
      self->noSecretLogged = true;
      self->log(
          "нет ключа удалённого протокола (MAROVEK_REMOTE_SECRET или файл remote-secret) — "
          "Serato не авторизовать");
    };
    // The session's own handlers hold it weakly, so this list is what keeps it alive after the
    // loop.
    sessions.push_back(session);
    if (onSession) onSession(session);
    session->start(*q);
  }
}

void RemoteServer::stop() {
  // Each close runs serverClosed, which erases from sessions; looping over a moved-out list keeps
  // the iterators valid.
  auto open = std::move(sessions);
  sessions.clear();
  for (auto& s : open) s->close();
  if (acc) acc->cancel();
  acc.reset();
  if (lfd >= 0) ::close(lfd);
  lfd = -1;
  dns.reset();
}

}  // namespace marovek
