/*
 * Runs one connection: reads framed OSC, answers the handshake and passes status messages on.
 * readable feeds received bytes to the frame reader and dispatch routes each message by address.
 * Answers go through send into one buffer, which flush empties, waiting on the write source when
 * the socket is full. Callbacks and sends can close the session midway, so the loops test closed
 * on each round. The object must be owned by a shared_ptr.
 */
#include "tools/core/serato/RemoteSession.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "platform/Crypto.h"
#include "platform/FdSource.h"
#include "platform/Socket.h"
#include "platform/Text.h"
#include "shared/Support.h"
#include "tools/core/serato/OSC.h"

namespace marovek {

namespace {

bool keySpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::optional<RemoteSession::Secret> RemoteSession::parseSecret(std::string_view t) {
  while (!t.empty() && keySpace(t.front())) t.remove_prefix(1);
  while (!t.empty() && keySpace(t.back())) t.remove_suffix(1);
  // 64 hex digits make 32 bytes, high digit first: "1f" gives 1 << 4 | 15 = 31.
  if (t.size() != 64) return std::nullopt;
  Secret s{};
  for (size_t i = 0; i < 32; ++i) {
    int hi = hexDigit(t[2 * i]), lo = hexDigit(t[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    s[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return s;
}

std::optional<RemoteSession::Secret> RemoteSession::loadSecret() {
  return loadSecret(Support::dir());
}

std::optional<RemoteSession::Secret> RemoteSession::loadSecret(const std::string& folder) {
  // The variable wins even when it is empty or malformed; the file is then not tried.
  if (const char* env = std::getenv("MAROVEK_REMOTE_SECRET")) return parseSecret(env);
  int fd = ::open((folder + "/remote-secret").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[256];
  ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return parseSecret(std::string_view(text, static_cast<size_t>(n)));
}

RemoteSession::RemoteSession(int fd, std::string address, std::string name, std::string uuid,
                             std::vector<std::string> topics)
    : fd(fd),
      remoteAddress(std::move(address)),
      myName(std::move(name)),
      myUuid(std::move(uuid)),
      topics(std::move(topics)) {}

// Ends quietly, unlike close: no UnPair is sent and no callback runs.
RemoteSession::~RemoteSession() {
  if (rsrc) rsrc->cancel();
  if (wsrc) wsrc->cancel();
  // After shutdown the descriptor is already closed, and its number may belong to another file by
  // now.
  if (!closed && fd >= 0) ::close(fd);
}

void RemoteSession::start(Queue& queue) {
  // The session owns both sources, so their handlers hold it weakly.
  std::weak_ptr<RemoteSession> weak = weak_from_this();
  rsrc = FdSource::read(fd, queue, [weak] {
    if (auto self = weak.lock()) self->readable();
  });
  wsrc = FdSource::write(fd, queue, [weak] {
    if (auto self = weak.lock()) self->flush();
  });
  // Only reading starts here; the write source is resumed by flush when the socket is full.
  rsrc->resume();
}

void RemoteSession::readable() {
  auto keep = shared_from_this();  // a callback may drop the server's reference
  // Shared by the sessions of a thread; push copies the bytes out before any callback can cause
  // another read.
  static thread_local char chunk[65536];
  while (!closed) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      std::vector<OSCMessage> msgs;
      // The reader can't be used after a throw, so the connection ends. Messages decoded earlier
      // in the same push are lost with it.
      try {
        msgs = reader.push(std::string_view(chunk, static_cast<size_t>(n)));
      } catch (const OSC::Malformed& e) {
        if (onError) onError(e.render());
        shutdown();
        return;
      }
      for (const auto& m : msgs) {
        // The callback for an earlier message may have closed the session.
        if (closed) return;
        dispatch(m);
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // Reached on end of stream (n = 0) and on errors that waiting won't cure.
    shutdown();
    return;
  }
}

void RemoteSession::dispatch(const OSCMessage& m) {
  const std::string& a = m.address;
  if (a == "/StreamMgmt/Authorize/Request") {
    authorize(m);
  } else if (a == "/StreamMgmt/Pairing/Pair") {
    pair(m);
  } else if (a == "/StreamMgmt/Pairing/StatusChanged") {
    subscribe();
  } else if (a == "/StreamMgmt/Pairing/UnPair") {
    // Only the sending side closes here; the session ends once the peer closes too and recv
    // returns 0. With paired cleared, a later close sends no second UnPair.
    paired = false;
    ::shutdown(fd, SHUT_WR);
  } else if (a == "/Ping") {
    send(OSCMessage("/Ping"));
    if (onPing) onPing();
  } else if (a.starts_with("/Status/")) {
    if (onStatus) onStatus(m);
  }
}

void RemoteSession::authorize(const OSCMessage& m) {
  const OSCBlob* challenge = nullptr;
  // The first blob is the challenge, whatever its position; a request without one gets no answer.
  for (const auto& arg : m.args)
    if ((challenge = std::get_if<OSCBlob>(&arg))) break;
  if (!challenge) return;
  if (!secret) {
    if (onNoSecret) onNoSecret();
    return;
  }
  // The digest covers the challenge followed by the 32 key bytes, in that order: a 16-byte
  // challenge gives 48 bytes to hash.
  std::string data = challenge->bytes;
  data.append(reinterpret_cast<const char*>(secret->data()), secret->size());
  Crypto::Md5 digest = Crypto::md5(std::string_view(data));
  send(OSCMessage(
      "/StreamMgmt/Authorize/Response",
      {myName, myUuid,
       OSCBlob{std::string(reinterpret_cast<const char*>(digest.data()), digest.size())}}));
}

void RemoteSession::pair(const OSCMessage& m) {
  // Missing, non-text and empty arguments all give null, so the peer's earlier name or uuid stays.
  auto text = [&](size_t i) -> const std::string* {
    if (i >= m.args.size()) return nullptr;
    auto* s = std::get_if<std::string>(&m.args[i]);
    return s && !s->empty() ? s : nullptr;
  };
  if (auto* s = text(0)) peerName = *s;
  if (auto* s = text(1)) peerUuid = *s;
  send(OSCMessage("/StreamMgmt/Pairing/Pair", {myName, myUuid, int32_t{1}}));
  subscribe();
  // The sends above may have shut the session down. A repeated Pair is answered again but not
  // reported while paired is set.
  if (!closed && !paired) {
    paired = true;
    if (onPaired) onPaired(*this);
  }
}

void RemoteSession::subscribe() {
  if (subscribed) return;
  // Set before sending, so a callback that re-enters can't subscribe twice. Pair and StatusChanged
  // both lead here, and the first one wins.
  subscribed = true;
  for (const auto& t : topics) send(OSCMessage(t));
  if (onSubscribed) onSubscribed(*this);
}

void RemoteSession::send(const OSCMessage& m) {
  if (closed) return;
  OSC::encodeTo(m, out);
  out.append(OSC::sentinel());
  // While writing is set, the write source will call flush when the socket has room.
  if (!writing) flush();
  // Measured after the flush, so only bytes the socket did not take count towards the limit.
  if (!closed && out.size() - outHead > OUT_MAX) {
    if (onError) onError("send queue over " + std::to_string(OUT_MAX) + " bytes");
    shutdown();
  }
}

void RemoteSession::flush() {
  while (!closed) {
    if (outHead == out.size()) {
      out.clear();
      outHead = 0;
      // A drained buffer must suspend the source, or it would keep firing on a writable socket.
      if (writing) {
        writing = false;
        wsrc->suspend();
      }
      return;
    }
    ssize_t n = Socket::send(fd, std::string_view(out).substr(outHead));
    if (n > 0) {
      outHead += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Drop what went out, so the buffer holds only what is still waiting.
      out.erase(0, outHead);
      outHead = 0;
      // Before start there is no write source; the bytes then stay buffered until a later send
      // tries again.
      if (!writing && wsrc) {
        writing = true;
        wsrc->resume();
      }
      return;
    }
    shutdown();
    return;
  }
}

void RemoteSession::shutdown() {
  if (closed) return;
  // Set before the callbacks, so a close or send made from one of them returns at once.
  closed = true;
  // serverClosed may drop the last other reference, and onClosed still needs the object.
  auto keep = shared_from_this();
  if (rsrc) rsrc->cancel();
  if (wsrc) wsrc->cancel();
  ::close(fd);
  out.clear();
  outHead = 0;
  if (serverClosed) serverClosed(*this);
  if (onClosed) onClosed(*this);
}

void RemoteSession::close() {
  if (closed) return;
  // A best effort: send tries the socket at once, and shutdown discards what it did not take. If
  // send itself shuts the session down, the call below does nothing.
  if (paired) send(OSCMessage("/StreamMgmt/Pairing/UnPair"));
  shutdown();
}

}  // namespace marovek
