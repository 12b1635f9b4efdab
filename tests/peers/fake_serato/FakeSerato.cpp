/*
 * Plays the client side of the remote protocol over one TCP socket that is non-blocking once
 * connected. pump() drains the socket, lets the reader cut the bytes into messages and appends
 * them to received; the waiting methods repeat this while the main queue runs, then test a
 * condition on what has been gathered. Requests note the length of received before sending, so
 * that an older answer isn't taken for the new one. Nothing is removed from received here, which
 * keeps such indexes valid.
 */
#include "tests/peers/fake_serato/FakeSerato.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/Crypto.h"
#include "platform/NetAddress.h"
#include "platform/Queue.h"
#include "platform/Socket.h"
#include "tools/core/serato/OSC.h"
#include "tools/core/serato/RemoteServer.h"

namespace marovek::test {

const char* const FakeSerato::TEST_KEY_HEX =
    "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0";

RemoteSession::Secret FakeSerato::testKey() { return *RemoteSession::parseSecret(TEST_KEY_HEX); }

FakeSerato::~FakeSerato() { disconnect(); }

bool FakeSerato::connect(uint16_t port, const std::string& host, const std::string& from) {
  auto to = NetAddress::parse(host, port);
  if (!to) return false;
  fd = ::socket(to->family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (!from.empty()) {
    auto local = NetAddress::parse(from, 0);
    // Port 0 leaves the choice of the local port to the system.
    if (!local || ::bind(fd, local->sa(), local->size()) != 0) {
      disconnect();
      return false;
    }
  }
  if (::connect(fd, to->sa(), to->size()) != 0) {
    disconnect();
    return false;
  }
  // Done after the connect so that the connect itself can simply block. pump() depends on it: its
  // loop ends when recv reports that nothing is waiting.
  Socket::setNonBlocking(fd, true);
  return true;
}

void FakeSerato::sendRaw(std::string_view bytes) {
  while (!bytes.empty() && fd >= 0) {
    ssize_t n = Socket::send(fd, bytes);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      // Let an in-process server read while the socket is full.
      Queue::runMainFor(std::chrono::milliseconds(1));
      // Reading here matters as well: a server stuck on sending its own data might otherwise never
      // get round to taking ours.
      pump();
    } else {
      return;
    }
  }
}

void FakeSerato::send(const OSCMessage& m) { sendRaw(OSC::frame(m)); }

void FakeSerato::disconnect() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void FakeSerato::pump() {
  char buf[65536];
  while (fd >= 0 && !ended) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      // Once decoding failed, the position in the stream is lost, so later bytes are thrown away.
      // They are still read, so that the end of the connection can be noticed.
      if (broken) continue;
      try {
        for (auto& m : reader.push(std::string_view(buf, static_cast<size_t>(n))))
          received.push_back(std::move(m));
      } catch (const OSC::Malformed&) {
        broken = true;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // Reached on end of file and on errors such as a reset. The descriptor stays open until
    // disconnect().
    ended = true;
  }
}

bool FakeSerato::waitFor(const std::function<bool()>& pred, ms limit) {
  return Queue::runMainUntil(
      [&] {
        // Pumping before the test lets the condition see what has just arrived.
        pump();
        return pred();
      },
      limit);
}

bool FakeSerato::waitForCount(size_t n, ms limit) {
  return waitFor([&] { return received.size() >= n; }, limit);
}

bool FakeSerato::waitForEnd(ms limit) {
  return waitFor([&] { return ended; }, limit);
}

bool FakeSerato::authorize(ms limit) {
  auto bytes = Crypto::randomBytes(16);
  challenge.assign(bytes.begin(), bytes.end());
  const size_t from = received.size();
  send(OSCMessage("/StreamMgmt/Authorize/Request", {OSCBlob{challenge}}));
  std::optional<size_t> at;
  if (!waitFor([&] { return (at = indexOf("/StreamMgmt/Authorize/Response", from)).has_value(); },
               limit))
    return false;
  const OSCMessage& r = received[*at];
  // The answer must have exactly three arguments, with the digest as a blob in the last; another
  // type there leaves digest null and the result false.
  if (r.args.size() != 3) return false;
  auto* digest = std::get_if<OSCBlob>(&r.args[2]);
  // The expected digest is the MD5 of the challenge followed directly by the raw key bytes, in
  // that order.
  std::string data = challenge;
  data.append(reinterpret_cast<const char*>(key.data()), key.size());
  auto want = Crypto::md5(std::string_view(data));
  return digest && digest->bytes == std::string(want.begin(), want.end());
}

bool FakeSerato::pair(const std::string& name, const std::string& uuid, ms limit) {
  const size_t from = received.size();
  send(OSCMessage("/StreamMgmt/Pairing/Pair", {name, uuid}));
  // The last topic in the list stands for the whole set of registrations.
  const std::string last = RemoteServer::TOPICS.back();
  return waitFor(
      [&] {
        // A repeated pair is answered without a second registration.
        return indexOf("/StreamMgmt/Pairing/Pair", from) && indexOf(last).has_value();
      },
      limit);
}

bool FakeSerato::handshake(ms limit) {
  // Pairing is skipped when authorisation fails. Each step has the full limit, so together they
  // may take twice as long.
  return authorize(limit) && pair("Serato DJ Pro", "FAKE-UUID", limit);
}

std::vector<OSCMessage> FakeSerato::withAddress(std::string_view address) const {
  std::vector<OSCMessage> out;
  for (const auto& m : received)
    if (m.address == address) out.push_back(m);
  return out;
}

std::optional<size_t> FakeSerato::indexOf(std::string_view address, size_t from) const {
  for (size_t i = from; i < received.size(); ++i)
    if (received[i].address == address) return i;
  return std::nullopt;
}

}  // namespace marovek::test
