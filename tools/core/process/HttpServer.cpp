#include "tools/core/process/HttpServer.h"

#include <sys/socket.h>
#include <unistd.h>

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

bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

// Accepted per wake-up, so that reads of the connections already open come in between. Each
// new connection's request is read at once, so a burst cannot push out one that has sent it,
// and the queue of pending connections is worked through quickly.
constexpr int ACCEPT_BATCH = 64;

}  // namespace

struct HttpServer::Conn {
  enum class Phase { Head, Body, Handling, Writing };
  int fd = -1;
  uint64_t id = 0;
  Phase phase = Phase::Head;
  std::string got;  // the header so far
  HttpReq req;
  size_t want = 0;
  Steady::time_point active;  // the accept, then the last bytes received
  std::shared_ptr<FdSource> rd, wr;
  std::shared_ptr<TimerSource> timer;
  std::string out;
  size_t sent = 0;

  bool reading() const { return phase == Phase::Head || phase == Phase::Body; }
};

namespace {

// The reply callback's hold on its connection: a handler that drops its reply without
// answering still frees the connection.
struct Answer {
  std::weak_ptr<HttpServer> server;
  std::shared_ptr<Queue> io;
  uint64_t id;
  std::function<void(uint64_t)> close;
  std::atomic<bool> answered{false};
  ~Answer() {
    if (!answered) io->async([close = std::move(close), id = id] { close(id); });
  }
};

}  // namespace

HttpServer::HttpServer() : io_(Queue::serial("http")), readBuf_(65536) {
  handle = [](HttpReq, HttpReply reply) { reply(404, std::nullopt); };
}

HttpServer::~HttpServer() {
  if (acc) acc->cancel();
  if (acceptPause_) acceptPause_->cancel();
  while (!conns_.empty()) close(conns_.begin()->first);
}

std::shared_ptr<HttpServer> HttpServer::make() { return std::make_shared<HttpServer>(); }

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
  const Conn* idle = nullptr;
  for (const auto& [id, c] : conns_)
    if (c->reading() && (!idle || c->active < idle->active)) idle = c.get();
  if (idle) close(idle->id);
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
    if (c.phase == Conn::Phase::Body) return reply(id, response(400, std::nullopt));
    return close(id);
  }
  c.active = Steady::now();
  const std::string_view bytes(readBuf_.data(), static_cast<size_t>(n));
  if (c.phase == Conn::Phase::Head) {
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
    c.phase = Conn::Phase::Body;
  } else {
    c.req.body.append(bytes);
  }
  if (c.req.body.size() >= c.want) handOver(c);
}

void HttpServer::expire(uint64_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  if (it->second->phase == Conn::Phase::Body) return reply(id, response(400, std::nullopt));
  if (it->second->phase != Conn::Phase::Handling) close(id);
}

void HttpServer::handOver(Conn& c) {
  --reading_;
  c.phase = Conn::Phase::Handling;
  c.rd->suspend();
  c.timer->suspend();
  std::weak_ptr<HttpServer> weak = weak_from_this();
  auto answer = std::make_shared<Answer>();
  answer->server = weak;
  answer->io = io_;
  answer->id = c.id;
  answer->close = [weak](uint64_t id) {
    if (auto self = weak.lock()) self->close(id);
  };
  HttpReply replyFn = [answer](int status, std::optional<HttpBody> body) {
    if (answer->answered.exchange(true)) return;
    // Replies are mostly given on the main queue; the text is made on the server's own queue,
    // so a large reply does not hold the main queue up.
    answer->io->async([answer, status, body = std::move(body)] {
      if (auto self = answer->server.lock()) self->reply(answer->id, response(status, body));
    });
  };
  Queue::main().async([weak, req = std::move(c.req), replyFn = std::move(replyFn)]() mutable {
    auto self = weak.lock();
    if (!self || !self->handle) return replyFn(404, std::nullopt);
    self->handle(std::move(req), std::move(replyFn));
  });
}

void HttpServer::reply(uint64_t id, std::string bytes) {
  auto it = conns_.find(id);
  if (it == conns_.end() || it->second->phase == Conn::Phase::Writing) return;
  Conn& c = *it->second;
  c.timer->schedule(replyTimeout);
  if (c.reading()) {
    --reading_;
    c.rd->suspend();
  } else {
    // Suspended while the handler worked; set anew first, so the old deadline never fires.
    c.timer->resume();
  }
  c.phase = Conn::Phase::Writing;
  c.out = std::move(bytes);
  writeOut(id);
}

void HttpServer::writeOut(uint64_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Conn& c = *it->second;
  while (c.sent < c.out.size()) {
    const ssize_t n = Socket::send(c.fd, std::string_view(c.out).substr(c.sent));
    if (n > 0) {
      c.sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The rest goes when the peer has taken some; the reply time-out bounds the wait.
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

void HttpServer::close(uint64_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  std::shared_ptr<Conn> c = std::move(it->second);
  conns_.erase(it);
  if (c->reading()) --reading_;
  c->timer->cancel();
  if (c->wr) c->wr->cancel();
  const int fd = c->fd;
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
  std::string text = body ? body->text() : std::string();
  std::string out =
      "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nConnection: close\r\n";
  if (body) out += "Content-Type: application/json\r\n";
  out += "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n";
  out += text;
  return out;
}

}  // namespace marovek
