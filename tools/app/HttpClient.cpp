/*
 * Sends one HTTP/1.1 request per loopback connection and hands the parsed reply, or nothing, to a
 * callback on the main queue. A Transfer owns the connection: its write source waits for the
 * connect and sends the request, then gives way to the read source, which feeds the pieces to
 * HttpReplyReader until that says Done or Failed. An idle timer runs alongside and is pushed back
 * by progress. The Transfer holds a reference to itself, dropped in finish() or ended(), so
 * callers need not keep anything alive.
 */
#include "tools/app/HttpClient.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>

#include "platform/FdSource.h"
#include "platform/NetAddress.h"
#include "platform/Queue.h"
#include "platform/Socket.h"
#include "platform/TimerSource.h"

namespace marovek::app {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

// Done and Failed are final: bytes fed afterwards are ignored.
HttpReplyReader::State HttpReplyReader::feed(std::string_view bytes) {
  if (state_ != State::More) return state_;
  if (inBody_) {
    reply_.body.append(bytes);
    return state_ = checkBody();
  }
  // Only the bytes after the last look can complete the blank line.
  size_t from = head_.size() < 3 ? 0 : head_.size() - 3;
  head_.append(bytes);
  // With 10 bytes held before this piece the search starts at 7, since at most three of the four
  // bytes can have come earlier.
  size_t end = head_.find("\r\n\r\n", from);
  if (end == std::string::npos) {
    if (head_.size() > MAX_BODY) return state_ = State::Failed;
    return State::More;
  }
  // The piece that completes the head may already carry body bytes, so they are split off here and
  // judged by checkBody() below.
  reply_.body = head_.substr(end + 4);
  head_.resize(end);
  inBody_ = true;
  if (parseHead() == State::Failed) return state_ = State::Failed;
  return state_ = checkBody();
}

HttpReplyReader::State HttpReplyReader::parseHead() {
  std::string_view head(head_);
  size_t eol = head.find("\r\n");
  std::string_view statusLine = head.substr(0, eol);
  // "HTTP/1.x NNN reason"
  if (statusLine.size() < 12 || statusLine.substr(0, 7) != "HTTP/1." || statusLine[8] != ' ')
    return State::Failed;
  // from_chars takes a minus sign for an int, so "-20" would parse; the lower bound of 100 turns
  // it away.
  auto [p, ec] = std::from_chars(statusLine.data() + 9, statusLine.data() + 12, reply_.status);
  if (ec != std::errc() || p != statusLine.data() + 12 || reply_.status < 100)
    return State::Failed;
  if (statusLine.size() > 12 && statusLine[12] != ' ') return State::Failed;
  // The head was cut before its blank line, so the last header has no line end: find() gives npos
  // there and the loop stops after that line.
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return State::Failed;
    std::string name = lower(trimOws(line.substr(0, colon)));
    std::string_view value = trimOws(line.substr(colon + 1));
    if (name == "content-length") {
      size_t n = 0;
      // The whole value must be a number that fits size_t: "12a", "+5" and an empty value all
      // fail.
      auto [q, e] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (e != std::errc() || q != value.data() + value.size() || value.empty())
        return State::Failed;
      // A repeated Content-Length is accepted only when it agrees with the first, because two
      // lengths would leave the end of the body undecided.
      if (length_ && *length_ != n) return State::Failed;
      length_ = n;
    } else if (name == "transfer-encoding" && lower(value) != "identity") {
      // One request per connection and "Connection: close": the core never chunks.
      return State::Failed;
    }
  }
  if (length_ && *length_ > MAX_BODY) return State::Failed;
  return State::More;
}

HttpReplyReader::State HttpReplyReader::checkBody() {
  if (length_) {
    // Bytes past the announced length are cut: length 5 with "hello!!" leaves "hello". A length of
    // 0 is Done as soon as the head is in.
    if (reply_.body.size() >= *length_) {
      reply_.body.resize(*length_);
      return State::Done;
    }
    return State::More;
  }
  return reply_.body.size() > MAX_BODY ? State::Failed : State::More;
}

HttpReplyReader::State HttpReplyReader::finish() {
  if (state_ != State::More) return state_;
  // A length that had been reached would have given Done already, so one still open here means the
  // body was cut short.
  return state_ = (inBody_ && !length_) ? State::Done : State::Failed;
}

std::string HttpClient::requestText(std::string_view method, std::string_view path,
                                    std::string_view body) {
  std::string out;
  out.reserve(128 + path.size() + body.size());
  out.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  out.append("Host: 127.0.0.1:47403\r\nConnection: close\r\n");
  // An empty POST still announces a length, of 0, so the server need not wait for a body.
  if (method != "GET") out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  out.append("\r\n").append(body);
  return out;
}

namespace {

// One connection from connect to the last byte; keeps itself alive until it has finished.
struct Transfer : std::enable_shared_from_this<Transfer> {
  int fd = -1;
  std::string out;
  size_t sent = 0;
  bool connected = false;
  bool over = false;
  size_t received = 0;
  // Set for a GET on its first try: asks it again on a new connection.
  std::function<void(HttpClient::Done)> again;
  std::chrono::nanoseconds idle{};
  HttpReplyReader reader;
  HttpClient::Done done;
  std::shared_ptr<FdSource> rs, ws;
  std::shared_ptr<TimerSource> timer;
  std::shared_ptr<Transfer> self;

  void finish(std::optional<HttpReply> reply) {
    if (over) return;
    over = true;
    // The read source goes last because its cancel handler closes the descriptor that the write
    // source also watches.
    ws->cancel();
    timer->cancel();
    rs->cancel();  // its cancel handler closes the socket
    // The callback runs in a later turn of the queue, so it never runs inside the source handler
    // that ended the transfer.
    Queue::main().async([done = std::move(done), reply = std::move(reply)] { done(reply); });
    self.reset();
  }

  // The connection ended, closed or reset by the core. With not a byte of a reply come, the
  // core dropped it before reading the request, as it does to make room when a flood of
  // connections fills it: a GET is asked once more.
  void ended() {
    // The second try is started without `again`, so a connection that ends early twice reports
    // nothing instead of looping.
    if (over || !connected || received > 0 || !again) return finish(std::nullopt);
    over = true;
    ws->cancel();
    timer->cancel();
    rs->cancel();
    std::move(again)(std::move(done));
    self.reset();
  }

  // The timeout limits silence, not the whole exchange: with 60 seconds, a reply may take minutes
  // as long as pieces keep coming within 60 seconds of each other.
  void progress() { timer->schedule(idle); }

  void onWritable() {
    // The first write event only says that the connect has ended; the socket error tells whether
    // it succeeded.
    if (!connected) {
      if (Socket::connectError(fd) != 0) return finish(std::nullopt);
      connected = true;
      progress();
    }
    while (sent < out.size()) {
      ssize_t n = Socket::send(fd, std::string_view(out).substr(sent));
      if (n < 0) {
        // `sent` keeps the place: if 300 of 1000 bytes went out, the next write event goes on from
        // byte 300.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        return ended();
      }
      sent += static_cast<size_t>(n);
      progress();
    }
    // A socket with room in its send buffer stays writable, so the source would keep firing with
    // nothing left to send.
    ws->suspend();
    rs->resume();
  }

  void onReadable() {
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (errno == EINTR) continue;
        return ended();
      }
      // A close after some bytes goes to reader.finish() instead, which can only answer Done or
      // Failed here, so the loop ends with it.
      if (n == 0 && received == 0) return ended();
      received += size_t(n);
      auto state = n == 0 ? reader.finish() : reader.feed(std::string_view(buf, size_t(n)));
      if (state == HttpReplyReader::State::Done) return finish(reader.reply());
      if (state == HttpReplyReader::State::Failed) return finish(std::nullopt);
      progress();
    }
  }
};

void start(uint16_t port, std::string_view method, std::string_view path, std::string_view body,
           double timeout, HttpClient::Done done, bool firstTry) {
  auto fail = [&done] { Queue::main().async([done = std::move(done)] { done(std::nullopt); }); };
  std::optional<NetAddress> to = NetAddress::parse("127.0.0.1", port);
  int fd = to ? Socket::connectTcp(*to) : -1;
  if (fd < 0) return fail();
  auto t = std::make_shared<Transfer>();
  t->fd = fd;
  t->out = HttpClient::requestText(method, path, body);
  if (firstTry && method == "GET")
    t->again = [port, path = std::string(path), timeout](HttpClient::Done done) {
      start(port, "GET", path, {}, timeout, std::move(done), false);
    };
  t->idle = std::chrono::nanoseconds(static_cast<int64_t>(timeout * 1e9));
  t->done = std::move(done);
  // The handlers hold the Transfer weakly because it owns their sources; lock() keeps it alive to
  // the end of a call in which finish() drops `self`.
  std::weak_ptr<Transfer> weak = t;
  t->rs = FdSource::read(fd, Queue::main(), [weak] {
    if (auto s = weak.lock()) s->onReadable();
  });
  t->rs->setCancelHandler([fd] { ::close(fd); });
  t->ws = FdSource::write(fd, Queue::main(), [weak] {
    if (auto s = weak.lock()) s->onWritable();
  });
  t->timer = TimerSource::make(Queue::main(), [weak] {
    if (auto s = weak.lock()) s->finish(std::nullopt);
  });
  t->self = t;
  // The timer starts before any event has come, so it also limits the connect itself.
  t->timer->schedule(t->idle);
  t->timer->resume();
  t->ws->resume();
}

}  // namespace

void HttpClient::request(std::string_view method, std::string_view path, std::string body,
                         double timeout, Done done) const {
  start(port_, method, path, body, timeout, std::move(done), true);
}

}  // namespace marovek::app
