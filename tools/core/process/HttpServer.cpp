#include "tools/core/process/HttpServer.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>
#include <vector>

#include "platform/FdSource.h"
#include "platform/Queue.h"
#include "platform/Socket.h"
#include "platform/TimerSource.h"
#include "platform/Url.h"
#include "shared/JSDetail.h"

namespace marovek {

namespace {

// Header text is read as UTF-8; every ill-formed sequence becomes U+FFFD.
std::string utf8Lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  auto p = reinterpret_cast<const unsigned char*>(in.data());
  auto end = p + in.size();
  while (p < end) {
    bool ok = false;
    size_t n = jsdetail::utf8Seq(p, end, ok);
    if (ok)
      out.append(reinterpret_cast<const char*>(p), n);
    else
      out += "\xEF\xBF\xBD";
    p += n;
  }
  return out;
}

std::string_view trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

using Steady = std::chrono::steady_clock;

// Unread request bytes would turn the close into a reset that can cut the reply short.
void drainAndClose(int fd) {
  char sink[4096];
  for (int i = 0; i < 64 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
  ::close(fd);
}

// A reply dropped unfinished: the reset frees what the system still holds of it at once.
void resetAndClose(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// One send of b following a (a may be empty); never raises SIGPIPE.
ssize_t sendBoth(int fd, std::string_view a, std::string_view b) {
  iovec parts[2] = {{const_cast<char*>(a.data()), a.size()},
                    {const_cast<char*>(b.data()), b.size()}};
  msghdr msg{};
  msg.msg_iov = a.empty() ? parts + 1 : parts;
  msg.msg_iovlen = a.empty() ? 1 : 2;
  return ::sendmsg(fd, &msg, MSG_NOSIGNAL);
}

bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

// Accepted per wake-up, so that reads of the connections already open come in between. Each
// new connection's request is read at once, so a burst cannot push out one that has sent it,
// and the queue of pending connections is worked through quickly.
constexpr int ACCEPT_BATCH = 64;
constexpr int SEND_BUFFER = 65536;

// The reply callback's hold on its connection: a handler that drops its reply without
// answering still frees the connection.
struct Answer {
  std::weak_ptr<HttpServer> server;
  std::shared_ptr<Queue> io;
  uint64_t id;
  std::function<void(uint64_t)> close;
  std::atomic<bool> answered{false};
  // Set once the connection is closed unanswered: no reply is made for it any more.
  std::atomic<bool> gone{false};
  ~Answer() {
    if (!answered) io->async([close = std::move(close), id = id] { close(id); });
  }
};

}  // namespace

struct HttpServer::Conn {
  int fd = -1;
  uint64_t id = 0;
  Phase phase = Phase::Head;
  std::string got;  // the header so far
  HttpReq req;
  size_t want = 0;
  // The accept, then the last bytes received; the hand-over; the last bytes the client took.
  Steady::time_point active;
  std::shared_ptr<FdSource> rd, wr;
  std::shared_ptr<TimerSource> timer;
  // The reply: its head, and its body shared with the handler's (and other replies').
  std::string out;
  std::shared_ptr<const std::string> body;
  size_t sent = 0;
  std::weak_ptr<Answer> answer;  // from the hand-over
  size_t bodyBytes = 0;          // of the request handed over

  bool reading() const { return phase == Phase::Head || phase == Phase::Body; }
  // Handed over and not answered yet; a reply on its way to be written no longer counts.
  bool unanswered() const {
    auto a = answer.lock();
    return phase == Phase::Handling && !(a && a->answered);
  }
};

HttpServer::HttpServer(std::shared_ptr<Queue> io)
    : io_(io ? std::move(io) : Queue::serial("http")), readBuf_(65536) {
  handle = [](HttpReq, HttpReply reply) { reply(404, std::nullopt); };
}

HttpServer::~HttpServer() {
  // Closed here, not by a cancel handler: the server's queue may be gone before one would run.
  // Once cancelled, the source no longer watches the descriptor.
  if (acc) acc->cancel();
  if (lfd >= 0) ::close(lfd);
  if (acceptPause_) acceptPause_->cancel();
  // The connections likewise: their cancel handlers would run on a queue that goes with us.
  for (auto& [id, c] : conns_) {
    c->timer->cancel();
    if (c->wr) c->wr->cancel();
    c->rd->setCancelHandler({});
    c->rd->cancel();
    ::close(c->fd);
  }
}

std::shared_ptr<HttpServer> HttpServer::make(std::shared_ptr<Queue> io) {
  return std::make_shared<HttpServer>(std::move(io));
}

int HttpServer::port() const { return lfd < 0 ? -1 : Socket::boundPort(lfd); }

void HttpServer::start(uint16_t port) {
  Socket::Listen opts;
  opts.host = "127.0.0.1";
  opts.port = port;
  // Room for a burst of connections: with a short queue a burst of local connects (or clients
  // that reconnect as fast as they are closed) makes the kernel drop the app's own, which then
  // waits a second and more to try again.
  opts.backlog = 1024;
  opts.reuseAddress = true;
  opts.nonBlocking = true;
  int fd = Socket::listenTcp(opts);
  if (fd < 0) {
    lfd = -1;
    if (!warned) {
      warned = true;
      log("статус для строки меню: порт " + std::to_string(port) + " занят — жду");
    }
    std::weak_ptr<HttpServer> weak = weak_from_this();
    Queue::main().asyncAfter(retryInterval, [weak, port] {
      if (auto self = weak.lock()) self->start(port);
    });
    return;
  }
  lfd = fd;
  std::weak_ptr<HttpServer> weak = weak_from_this();
  acc = FdSource::read(lfd, *io_, [weak] {
    if (auto self = weak.lock()) self->acceptAll();
  });
  acc->resume();
}

void HttpServer::acceptAll() {
  std::weak_ptr<HttpServer> weak = weak_from_this();
  for (int i = 0; i < ACCEPT_BATCH; ++i) {
    int fd = Socket::accept(lfd, nullptr, /*nonBlocking=*/true);
    if (fd < 0) {
      if (errno == EINTR) continue;
      // Out of descriptors: the pending connection stays ready, so wait rather than spin.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        acc->suspend();
        if (!acceptPause_) {
          acceptPause_ = TimerSource::make(*io_, [weak] {
            if (auto self = weak.lock()) self->acc->resume();
          });
          acceptPause_->resume();
        }
        acceptPause_->schedule(std::chrono::milliseconds(100));
      }
      return;
    }
    // What the system takes of a reply at once: a large one goes out in steps, so a reply the
    // client never reads costs a copy of this much, not of the whole.
    const int sendBuffer = SEND_BUFFER;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    if (reading_ >= maxReading) makeRoom();
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    c->id = ++nextId_;
    c->active = Steady::now();
    const uint64_t id = c->id;
    c->rd = FdSource::read(fd, *io_, [weak, id] {
      if (auto self = weak.lock()) self->readFrom(id);
    });
    c->timer = TimerSource::make(*io_, [weak, id] {
      if (auto self = weak.lock()) self->expire(id);
    });
    c->timer->schedule(requestTimeout);
    c->timer->resume();
    conns_.emplace(id, c);
    ++reading_;
    c->rd->resume();
    // A client mostly sends its request with the connect: taken now, it is no longer idle.
    readFrom(id);
  }
}

void HttpServer::makeRoom() {
  // Silence is judged by what has been read, and a request that came while the server was busy
  // (accepting a burst of connections) is still waiting unread: so the one to go is read first,
  // and goes only if nothing came. One that got bytes is no longer silent, or is now handled.
  const auto from = Steady::now();
  while (reading_ >= maxReading) {
    const Conn* idle = nullptr;
    for (const auto& [id, c] : conns_)
      if (c->reading() && (!idle || c->active < idle->active)) idle = c.get();
    if (!idle) return;
    const uint64_t id = idle->id;
    const auto silentSince = idle->active;
    // Each is read once at most: should all have sent bytes meanwhile, the first of them goes
    // all the same, so that the bound holds.
    if (silentSince < from) {
      readFrom(id);
      auto it = conns_.find(id);
      if (it == conns_.end() || !it->second->reading() || it->second->active != silentSince)
        continue;
    }
    close(id);
  }
}

bool HttpServer::closeOldestUnanswered(uint64_t keep) {
  const Conn* oldest = nullptr;
  for (const auto& [id, c] : conns_)
    if (id != keep && c->unanswered() && (!oldest || c->active < oldest->active)) oldest = c.get();
  if (oldest) close(oldest->id);
  return oldest;
}

void HttpServer::closeStalledWriter(uint64_t keep) {
  const Conn* stalled = nullptr;
  for (const auto& [id, c] : conns_)
    if (id != keep && c->phase == Phase::Writing && (!stalled || c->active < stalled->active))
      stalled = c.get();
  if (stalled) close(stalled->id, true);
}

void HttpServer::readFrom(uint64_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end() || !it->second->reading()) return;
  Conn& c = *it->second;
  // One read per wake-up: readiness is level-triggered, and every connection gets its turn.
  const ssize_t n = ::recv(c.fd, readBuf_.data(), readBuf_.size(), 0);
  if (n < 0 && wouldBlock()) return;
  if (n <= 0) {
    // A body cut short is refused rather than handled half-read.
    if (c.phase == Phase::Body) return reply(id, response(400, std::nullopt));
    return close(id);
  }
  c.active = Steady::now();
  const std::string_view bytes(readBuf_.data(), static_cast<size_t>(n));
  if (c.phase == Phase::Head) {
    const size_t from = c.got.size() < 3 ? 0 : c.got.size() - 3;
    c.got.append(bytes);
    const size_t end = c.got.find("\r\n\r\n", from);
    if (end == std::string::npos) {
      if (c.got.size() > MAX_HEADER) close(id);
      return;
    }
    auto req = parseHead(std::string_view(c.got).substr(0, end));
    if (!req) return close(id);
    c.req = std::move(*req);
    c.req.body = c.got.substr(end + 4);
    c.got = std::string();
    auto want = bodyLength(c.req);
    // A body we cannot hold is refused.
    if (!want) return reply(id, response(400, std::nullopt));
    c.want = *want;
    c.phase = Phase::Body;
  } else {
    c.req.body.append(bytes);
  }
  if (c.req.body.size() >= c.want) handOver(c);
}

void HttpServer::expire(uint64_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  switch (it->second->phase) {
    case Phase::Head:
      return close(id);
    case Phase::Body:
      return reply(id, response(400, std::nullopt));
    case Phase::Handling:
      return;
    case Phase::Writing:
      return close(id, true);  // the client took nothing for replyTimeout
  }
}

void HttpServer::handOver(Conn& c) {
  --reading_;
  ++handling_;
  c.bodyBytes = c.req.body.size();
  handlingBytes_ += c.bodyBytes;
  c.phase = Phase::Handling;
  c.active = Steady::now();
  c.rd->suspend();
  c.timer->suspend();
  std::weak_ptr<HttpServer> weak = weak_from_this();
  auto answer = std::make_shared<Answer>();
  c.answer = answer;
  answer->server = weak;
  answer->io = io_;
  answer->id = c.id;
  answer->close = [weak](uint64_t id) {
    if (auto self = weak.lock()) self->close(id);
  };
  HttpReply replyFn = [answer](int status, std::optional<HttpBody> body) {
    if (answer->answered.exchange(true) || answer->gone) return;
    // Replies are mostly given on the main queue; the text is made on the server's own queue,
    // so a large reply does not hold the main queue up.
    answer->io->async([answer, status, body = std::move(body)] {
      if (auto self = answer->server.lock()) self->reply(answer->id, status, body);
    });
  };
  bool post = false;
  {
    std::lock_guard lock(waitingLock_);
    waiting_.push_back({c.id, std::move(c.req), std::move(replyFn)});
    post = !pumping_;
    pumping_ = true;
  }
  c.req = HttpReq();
  if (post) postPump();
  while ((handling_ > maxHandling || handlingBytes_ > maxHandlingBytes) &&
         closeOldestUnanswered(c.id)) {
  }
}

void HttpServer::postPump() {
  std::weak_ptr<HttpServer> weak = weak_from_this();
  Queue::main().async([weak] {
    if (auto self = weak.lock()) self->pump();
  });
}

void HttpServer::pump() {
  std::optional<Waiting> next;
  bool more = false;
  {
    std::lock_guard lock(waitingLock_);
    if (waiting_.empty()) {
      pumping_ = false;
      return;
    }
    next.emplace(std::move(waiting_.front()));
    waiting_.pop_front();
    more = pumping_ = !waiting_.empty();
  }
  // One request a turn: the main queue's other work comes in between.
  if (more) postPump();
  if (!handle) return next->reply(404, std::nullopt);
  handle(std::move(next->req), std::move(next->reply));
}

void HttpServer::reply(uint64_t id, int status, const std::optional<HttpBody>& body) {
  auto it = conns_.find(id);
  if (it == conns_.end() || it->second->phase == Phase::Writing) return;
  // A large body is written from the handler's own text, not copied per connection.
  auto text = body ? body->shared() : std::make_shared<const std::string>();
  std::string head = responseHead(status, body.has_value(), text->size());
  reply(id, std::move(head), std::move(text));
}

void HttpServer::reply(uint64_t id, std::string head, std::shared_ptr<const std::string> body) {
  auto it = conns_.find(id);
  if (it == conns_.end() || it->second->phase == Phase::Writing) return;
  Conn& c = *it->second;
  c.timer->schedule(replyTimeout);
  if (c.reading()) {
    --reading_;
    c.rd->suspend();
  } else {
    --handling_;
    handlingBytes_ -= c.bodyBytes;
    // Suspended while the handler worked; set anew first, so the old deadline never fires.
    c.timer->resume();
  }
  c.phase = Phase::Writing;
  ++writing_;
  c.active = Steady::now();
  c.out = std::move(head);
  c.body = std::move(body);
  writeOut(id);
  // Still writing: room is made by the reply the client has taken nothing of the longest.
  if (writing_ > maxWriting && conns_.count(id)) closeStalledWriter(id);
}

void HttpServer::writeOut(uint64_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Conn& c = *it->second;
  const size_t before = c.sent;
  const std::string_view head = c.out, body = c.body ? std::string_view(*c.body) : "";
  while (c.sent < head.size() + body.size()) {
    const size_t inHead = std::min(c.sent, head.size());
    const ssize_t n = sendBoth(c.fd, head.substr(inHead), body.substr(c.sent - inHead));
    if (n > 0) {
      c.sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The rest goes when the peer has taken some; the reply time-out counts from then.
      if (c.sent > before) {
        c.active = Steady::now();
        c.timer->schedule(replyTimeout);
      }
      if (!c.wr) {
        std::weak_ptr<HttpServer> weak = weak_from_this();
        c.wr = FdSource::write(c.fd, *io_, [weak, id] {
          if (auto self = weak.lock()) self->writeOut(id);
        });
        c.wr->resume();
      }
      return;
    }
    return close(id);
  }
  // The peer gets the whole reply before the close; no linger needed for loopback.
  ::shutdown(c.fd, SHUT_WR);
  close(id);
}

void HttpServer::close(uint64_t id, bool reset) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  std::shared_ptr<Conn> c = std::move(it->second);
  conns_.erase(it);
  std::optional<Waiting> dropped;  // let go of outside the lock
  if (c->reading()) {
    --reading_;
  } else if (c->phase == Phase::Writing) {
    --writing_;
  } else {
    --handling_;
    handlingBytes_ -= c->bodyBytes;
    if (auto a = c->answer.lock()) a->gone = true;
    // Still waiting for the main queue: it leaves the list with what it holds.
    std::lock_guard lock(waitingLock_);
    auto w = std::find_if(waiting_.begin(), waiting_.end(),
                          [id](const Waiting& w) { return w.id == id; });
    if (w != waiting_.end()) {
      dropped.emplace(std::move(*w));
      waiting_.erase(w);
    }
  }
  c->timer->cancel();
  if (c->wr) c->wr->cancel();
  const int fd = c->fd;
  if (reset)
    c->rd->setCancelHandler([fd] { resetAndClose(fd); });
  else
    c->rd->setCancelHandler([fd] { drainAndClose(fd); });
  c->rd->cancel();
}

std::optional<HttpReq> HttpServer::parseHead(std::string_view raw) {
  std::string head = utf8Lossy(raw);
  std::vector<std::string_view> lines;
  std::string_view rest = head;
  for (;;) {
    size_t at = rest.find("\r\n");
    lines.push_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 2);
  }
  std::vector<std::string_view> words;
  std::string_view line = lines[0];
  while (!line.empty()) {
    size_t sp = line.find(' ');
    std::string_view w = line.substr(0, sp);
    if (!w.empty()) words.push_back(w);
    if (sp == std::string_view::npos) break;
    line.remove_prefix(sp + 1);
  }
  if (words.size() < 2) return std::nullopt;
  HttpReq req;
  req.method = std::string(words[0]);
  std::string_view target = words[1];
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    req.headers[lower(lines[i].substr(0, colon))] = std::string(trim(lines[i].substr(colon + 1)));
  }
  if (auto url = Url::parse(target)) {
    req.path = url->path();
    for (const auto& [name, value] : url->queryItems()) req.query.emplace(name, value);
  } else {
    req.path = std::string(target);
  }
  return req;
}

std::optional<size_t> HttpServer::bodyLength(const HttpReq& req) {
  auto it = req.headers.find("content-length");
  if (it == req.headers.end()) return 0;
  const std::string& v = it->second;
  if (v.empty()) return 0;
  size_t i = (v[0] == '+' || v[0] == '-') ? 1 : 0;
  if (i == v.size()) return 0;
  for (size_t k = i; k < v.size(); ++k)
    if (v[k] < '0' || v[k] > '9') return 0;
  if (v[0] == '-') return 0;
  size_t n = 0;
  for (size_t k = i; k < v.size(); ++k) {
    n = n * 10 + static_cast<size_t>(v[k] - '0');
    if (n > MAX_BODY) return std::nullopt;
  }
  return n;
}

std::string HttpServer::response(int status, const std::optional<HttpBody>& body) {
  std::string text = body ? body->text() : std::string();
  return responseHead(status, body.has_value(), text.size()) + text;
}

std::string HttpServer::responseHead(int status, bool json, size_t length) {
  const char* reason = "OK";
  switch (status) {
    case 400:
      reason = "Bad Request";
      break;
    case 403:
      reason = "Forbidden";
      break;
    case 404:
      reason = "Not Found";
      break;
    default:
      break;
  }
  std::string out =
      "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nConnection: close\r\n";
  if (json) out += "Content-Type: application/json\r\n";
  out += "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  return out;
}

}  // namespace marovek
