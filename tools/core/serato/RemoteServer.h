#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Queue.h"
#include "platform/dnssd/DnsServiceRegistration.h"
#include "tools/core/serato/RemoteSession.h"

namespace marovek {

class FdSource;

// The server Serato connects to: listens on every interface, announces itself over DNS-SD as
// a remote and turns each admitted connection into a RemoteSession. Its queue only.
class RemoteServer : public std::enable_shared_from_this<RemoteServer> {
 public:
  static const std::array<const char*, 10> TOPICS;
  static constexpr const char* SERVICE_TYPE = "_SeratoIOSRemote._tcp";

  explicit RemoteServer(std::string peerName, Queue& queue = Queue::main());
  ~RemoteServer();
  RemoteServer(const RemoteServer&) = delete;
  RemoteServer& operator=(const RemoteServer&) = delete;

  // The machine's host name, the default for start.
  static std::string hostName();
  // "<peerName> @ <host>": the announced service name.
  std::string serviceName(const std::string& host) const;

  // Binds every interface on fixedPort and listens; announces when asked. Reads the key
  // (RemoteSession::loadSecret) unless one is set. Throws OSC::Malformed with
  // "Remote: не открыл порт" when binding or listening fails.
  void start(bool advertise);
  void start(const std::string& host, bool advertise);
  // Closes every session (paired ones get an UnPair), stops listening, withdraws the
  // announcement. start may follow.
  void stop();

  const std::string peerName;
  const std::string peerUuid;  // random, lower case; the same across restarts
  uint16_t port = 0;
  std::vector<std::shared_ptr<RemoteSession>> sessions;
  int lfd = -1;
  uint16_t fixedPort = 0;  // 0: ephemeral
  std::optional<RemoteSession::Secret> secret;
  bool announced() const { return dns != nullptr; }

  // Admission test on the peer's numeric address; absent admits everyone.
  std::function<bool(const std::string&)> accept;
  // Told of each admitted session before it starts.
  std::function<void(const std::shared_ptr<RemoteSession>&)> onSession;
  std::function<void(std::string_view)> log = [](std::string_view) {};

 private:
  void acceptAll();
  void announce(const std::string& host);

  Queue* q;
  std::shared_ptr<FdSource> acc;
  std::shared_ptr<DnsServiceRegistration::Announcement> dns;
  bool noSecretLogged = false;
};

}  // namespace marovek
