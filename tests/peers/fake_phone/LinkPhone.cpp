/*
 * Runs one blocking TCP connection in which bytes collect in buf_ until a whole length-prefixed
 * frame can be cut off. Most reads go through fill(), which appends to buf_ and sets eof_ at the
 * end of the stream; readPaced() does its own receiving but shares both fields, so the readers can
 * follow one another on a connection. Every wait is turned into a fixed deadline first, so
 * repeated partial reads don't extend it. The senders build on each other down to sendRaw().
 */
#include "tests/peers/fake_phone/LinkPhone.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace marovek::fake {

using Clock = std::chrono::steady_clock;

namespace {

// A connect that gives up at `until`: a listener whose queue is full drops the handshake, and
// the kernel's own retries would block for minutes.
bool connectWithin(int fd, const sockaddr* to, socklen_t len, Clock::time_point until) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  bool ok = ::connect(fd, to, len) == 0;
  // EINPROGRESS is the normal start of a non-blocking connect; other errors are final for this
  // attempt.
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    int err = 0;
    socklen_t errLen = sizeof err;
    // Writability only says that the attempt is over, and SO_ERROR says whether it succeeded. The
    // minimum of 1 ms keeps a passed deadline from becoming a negative timeout, which poll takes
    // as endless.
    ok = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 1))) == 1 &&
         ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) == 0 && err == 0;
  }
  ::fcntl(fd, F_SETFL, flags);
  // The original flags are back by now, so later sends block when the socket buffer is full.
  return ok;
}

}  // namespace

LinkPhone::~LinkPhone() { close(); }

LinkPhone::LinkPhone(LinkPhone&& o) noexcept
    : fd_(o.fd_), buf_(std::move(o.buf_)), eof_(o.eof_), rcvbuf_(o.rcvbuf_) {
  // Without this both objects would close the same descriptor, and the second close could hit an
  // unrelated one that reused the number.
  o.fd_ = -1;
}

void LinkPhone::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool LinkPhone::connect(const std::string& host, uint16_t port, ms wait, const std::string& from) {
  close();
  auto until = Clock::now() + wait;
  // Each round uses a fresh socket, since one whose connect failed can't be relied on for another
  // try. The deadline is checked after the attempt, so even a wait of zero tries once. Bad
  // addresses and failed binds return at once, as repeating them would not help.
  while (true) {
    sockaddr_storage ss{};
    socklen_t len;
    int family;
    if (host.find(':') != std::string::npos) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      if (inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return false;
      len = sizeof *a;
      family = AF_INET6;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return false;
      len = sizeof *a;
      family = AF_INET;
    }
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    if (rcvbuf_ > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf_, sizeof rcvbuf_);
    // The local address applies to IPv4 targets only. Its port stays 0, so the kernel picks a free
    // one.
    if (!from.empty() && family == AF_INET) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      if (inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
          ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        close();
        return false;
      }
    }
    if (connectWithin(fd_, reinterpret_cast<sockaddr*>(&ss), len, until)) {
      int one = 1;
      ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Bytes left from an earlier connection would otherwise be taken for the first length of
      // this one.
      buf_.clear();
      eof_ = false;
      return true;
    }
    close();
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(ms(50));
  }
}

std::string LinkPhone::frame(std::string_view body) {
  std::string out(4, '\0');
  auto n = static_cast<uint32_t>(body.size());
  // Big-endian length of the body alone, without these four bytes: a body of 300 bytes starts with
  // 00 00 01 2C.
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  out.append(body);
  return out;
}

std::string LinkPhone::message(char kind, std::string_view payload) {
  // The hex escape ends at K, which is no hex digit, so this is the three characters "}KQ".
  std::string m = "\x7DKQ";
  m += kind;
  m.append(payload);
  return m;
}

std::string LinkPhone::proofOf(const std::string& keyHex, const std::string& challenge) {
  std::string key;
  // Two digits make one byte, so "0f10" becomes 0F 10; a single digit left at the end is ignored.
  // std::stoi throws when a pair doesn't start with a hex digit.
  for (size_t i = 0; i + 1 < keyHex.size(); i += 2)
    key += static_cast<char>(std::stoi(keyHex.substr(i, 2), nullptr, 16));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), mac, &len);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += digits[mac[i] >> 4];
    out += digits[mac[i] & 15];
  }
  return out;
}

bool LinkPhone::sendRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the test process. send may take only part of the bytes, hence the loop.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool LinkPhone::hello(const std::string& id, const std::string& name, bool autoName) {
  JS::Object o{{"id", id}, {"name", name}};
  // The key is left out altogether when autoName is false, rather than sent as 0.
  if (autoName) o.emplace_back("auto", 1);
  return sendJson(HELLO, JS(std::move(o)));
}

bool LinkPhone::fill(Clock::time_point until) {
  if (fd_ < 0 || eof_) return false;
  auto left = std::chrono::duration_cast<ms>(until - Clock::now()).count();
  pollfd p{fd_, POLLIN, 0};
  // With no time left this polls with zero, so data that has already arrived is still picked up.
  if (::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0) <= 0) return false;
  char chunk[65536];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  // A read error counts as the end just like an orderly close. False therefore means either
  // timeout or end, and callers that care look at eof_.
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buf_.append(chunk, static_cast<size_t>(n));
  return true;
}

std::optional<std::string> LinkPhone::readBody(ms wait) {
  auto until = Clock::now() + wait;
  while (true) {
    if (buf_.size() >= 4) {
      // The inner cast to uint8_t stops sign extension: where char is signed, byte 0x80 would
      // otherwise widen to 0xFFFFFF80 and spoil the length.
      auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(buf_[i])); };
      uint32_t n = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
      if (buf_.size() >= 4 + n) {
        std::string body = buf_.substr(4, n);
        buf_.erase(0, 4 + n);
        return body;
      }
    }
    // Reached only when the buffer holds no whole frame, so frames that are already buffered come
    // back even with a zero wait or after the connection ended. A partial frame stays in buf_ for
    // the next call.
    if (!fill(until)) return std::nullopt;
  }
}

std::optional<JS> LinkPhone::readPairing(char kind, ms wait) {
  auto until = Clock::now() + wait;
  while (true) {
    auto left = std::chrono::duration_cast<ms>(until - Clock::now());
    auto body = readBody(left > ms(0) ? left : ms(0));
    if (!body) return std::nullopt;
    // Frames that don't match are already out of the buffer, so a later call for another kind
    // won't find them. The size check must come first, because it guards the access to the kind
    // byte.
    if (body->size() >= 4 && body->compare(0, 3, "\x7DKQ") == 0 && (*body)[3] == kind)
      return JS::parse(std::string_view(*body).substr(4));
  }
}

bool LinkPhone::closedWithin(ms wait) {
  auto until = Clock::now() + wait;
  while (!eof_) {
    // fill() also returns false on the very read that finds the end, so eof_ is checked again to
    // tell that from a timeout.
    if (!fill(until) && !eof_) return false;
    buf_.clear();
  }
  return true;
}

// Both bytesPerSecond and chunk must be above zero: the first is a divisor, and a zero-length recv
// returns 0, which would be taken for the end of the stream.
bool LinkPhone::readPaced(size_t bytesPerSecond, size_t chunk, ms wait,
                          const std::function<bool(const std::string& body)>& each) {
  const auto until = Clock::now() + wait;
  auto next = Clock::now();  // when the next read is due; waiting earns no credit
  std::vector<char> in(chunk);
  while (fd_ >= 0 && !eof_) {
    // Whole frames first.
    while (buf_.size() >= 4) {
      auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(buf_[i])); };
      uint32_t n = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
      if (buf_.size() < 4 + size_t{n}) break;
      std::string body = buf_.substr(4, n);
      buf_.erase(0, 4 + n);
      // Frames behind this one stay in buf_ for the next read of any sort.
      if (!each(body)) return true;
    }
    const auto now = Clock::now();
    if (now >= until) return false;
    if (next > now) {
      // Not reading is what slows the sender down: the kernel's receive buffer fills and TCP holds
      // back the rest.
      std::this_thread::sleep_for(std::min(next, until) - now);
      continue;
    }
    pollfd p{fd_, POLLIN, 0};
    auto left = std::chrono::duration_cast<ms>(until - now).count();
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100))) <= 0) continue;
    ssize_t got = ::recv(fd_, in.data(), in.size(), 0);
    if (got <= 0) {
      eof_ = true;
      break;
    }
    // Each read pushes the next one back by the time its bytes would take: 1600 bytes at 64000 per
    // second make 25000 microseconds.
    next = std::max(next, Clock::now()) +
           std::chrono::microseconds(static_cast<size_t>(got) * 1000000 / bytesPerSecond);
    buf_.append(in.data(), static_cast<size_t>(got));
  }
  return false;
}

bool LinkPhone::quietFor(ms wait) {
  auto until = Clock::now() + wait;
  // Only growth counts, so bytes that were buffered before the call don't break the silence.
  size_t before = buf_.size();
  while (Clock::now() < until)
    if (!fill(until)) break;
  return !eof_ && buf_.size() == before;
}

}  // namespace marovek::fake
