// A fake Serato DJ Pro: connects to a remote-protocol server, authorises, pairs, sends status
// and records every message it receives. Reading pumps the main queue as well, so the same
// thread may run an in-process server.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/core/serato/FrameReader.h"
#include "tools/core/serato/OSCMessage.h"
#include "tools/core/serato/RemoteSession.h"

namespace marovek::test {

class FakeSerato {
 public:
  using ms = std::chrono::milliseconds;

  // The key the tests give the server (through MAROVEK_REMOTE_SECRET or the server's field).
  static const char* const TEST_KEY_HEX;
  static RemoteSession::Secret testKey();

  explicit FakeSerato(RemoteSession::Secret key = testKey()) : key(key) {}
  ~FakeSerato();
  FakeSerato(const FakeSerato&) = delete;
  FakeSerato& operator=(const FakeSerato&) = delete;

  // Connects to host:port, optionally from a given local address. False when it fails.
  bool connect(uint16_t port, const std::string& host = "127.0.0.1", const std::string& from = "");
  void send(const OSCMessage& m);
  // Raw bytes, for framing tests.
  void sendRaw(std::string_view bytes);
  // Closes the connection.
  void disconnect();

  // Reads what has arrived (without waiting). A decoding error marks the stream broken.
  void pump();
  // Pumps (and serves the main queue) until pred holds or the limit passes.
  bool waitFor(const std::function<bool()>& pred, ms limit = ms(5000));
  // Waits until at least n messages have been received in all.
  bool waitForCount(size_t n, ms limit = ms(5000));
  // Waits until the server ends the stream (end of file or reset).
  bool waitForEnd(ms limit = ms(5000));

  // Sends an authorisation request with a fresh 16-byte challenge and waits for the
  // answer; true when it carries a digest that matches this fake's key.
  bool authorize(ms limit = ms(5000));
  // Sends a pairing request and waits for its answer and for the topic registrations
  // (which a session sends once).
  bool pair(const std::string& name = "Serato DJ Pro", const std::string& uuid = "FAKE-UUID",
            ms limit = ms(5000));
  // authorize, then pair.
  bool handshake(ms limit = ms(5000));

  // Messages received with this address, in order.
  std::vector<OSCMessage> withAddress(std::string_view address) const;
  // Index in `received` of the first message with this address at or after `from`.
  std::optional<size_t> indexOf(std::string_view address, size_t from = 0) const;

  std::vector<OSCMessage> received;
  std::string challenge;  // the last challenge sent
  bool ended = false;     // the server closed (or reset) the connection
  bool broken = false;    // what arrived did not decode
  int fd = -1;

 private:
  RemoteSession::Secret key;
  FrameReader reader;
};

}  // namespace marovek::test
