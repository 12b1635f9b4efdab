#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/core/serato/FrameReader.h"
#include "tools/core/serato/OSCMessage.h"

namespace marovek {

class FdSource;
class Queue;

// One connection from Serato: frames and unframes OSC, answers authorisation, pairing and
// pings, registers the status topics once and hands every "/Status/" message on.
// Main queue only; made and owned by RemoteServer.
class RemoteSession : public std::enable_shared_from_this<RemoteSession> {
 public:
  // The remote's authorisation key. It is not part of the program: see loadSecret.
  using Secret = std::array<uint8_t, 32>;
  // Unsent bytes beyond this end the session: a peer that stops reading must not make the
  // queue grow without end.
  static constexpr size_t OUT_MAX = 8 << 20;

  // 64 hexadecimal digits (surrounding white space allowed), else nothing.
  static std::optional<Secret> parseSecret(std::string_view text);
  // MAROVEK_REMOTE_SECRET when set, else the file "remote-secret" in the support folder.
  static std::optional<Secret> loadSecret();
  static std::optional<Secret> loadSecret(const std::string& supportFolder);

  RemoteSession(int fd, std::string address, std::string name, std::string uuid,
                std::vector<std::string> topics);
  ~RemoteSession();
  RemoteSession(const RemoteSession&) = delete;
  RemoteSession& operator=(const RemoteSession&) = delete;

  // Creates the read and write sources on the queue and starts reading.
  void start(Queue& queue);
  // Queues one message and writes what the socket takes; nothing once closed.
  void send(const OSCMessage& m);
  // Ends the session from this side; a paired one is told with an UnPair first.
  void close();

  int fd;
  const std::string remoteAddress;
  std::optional<std::string> peerName;
  std::optional<std::string> peerUuid;
  bool paired = false;
  bool closed = false;
  bool subscribed = false;
  const std::string myName;
  const std::string myUuid;
  const std::vector<std::string> topics;
  // Absent: the key is missing, and authorisation requests go unanswered.
  std::optional<Secret> secret;

  std::function<void(RemoteSession&)> onPaired;
  std::function<void(const OSCMessage&)> onStatus;
  std::function<void(RemoteSession&)> onClosed;
  std::function<void()> onPing;
  std::function<void(const std::string&)> onError;
  std::function<void(RemoteSession&)> serverClosed;
  std::function<void(RemoteSession&)> onSubscribed;
  // Told of each authorisation request that cannot be answered for want of the key.
  std::function<void()> onNoSecret;

 private:
  void readable();
  void dispatch(const OSCMessage& m);
  void authorize(const OSCMessage& m);
  void pair(const OSCMessage& m);
  void subscribe();
  void flush();
  void shutdown();

  FrameReader reader;
  std::string out;
  size_t outHead = 0;
  bool writing = false;
  std::shared_ptr<FdSource> rsrc;
  std::shared_ptr<FdSource> wsrc;
};

}  // namespace marovek
