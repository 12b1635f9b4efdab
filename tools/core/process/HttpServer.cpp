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

// The accepted socket of one request; closed when the last holder lets go, so a handler that
// drops its reply without answering still frees the connection.
struct Conn {
  explicit Conn(int f) : fd(f) {}
  ~Conn() {
    // Unread request bytes would turn the close into a reset that can cut the reply short.
    char sink[4096];
    for (int i = 0; i < 64 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
    }
    ::close(fd);
  }
  int fd;
  std::atomic<bool> answered{false};
};

HttpReply replyTo(std::shared_ptr<Conn> conn) {
  return [conn = std::move(conn)](int status, std::optional<HttpBody> body) {
    if (conn->answered.exchange(true)) return;
    // Replies are mostly given on the main queue; the text is made on the writing queue, so
    // a large reply does not hold the main queue up.
    Queue::global().async([conn, status, body = std::move(body)] {
      const std::string bytes = HttpServer::response(status, body);
      std::string_view rest = bytes;
      while (!rest.empty()) {
        ssize_t n = Socket::send(conn->fd, rest);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
      // The peer gets the whole reply before the close; no linger needed for loopback.
      ::shutdown(conn->fd, SHUT_WR);
    });
  };
}

}  // namespace

HttpServer::HttpServer() {
  handle = [](HttpReq, HttpReply reply) { reply(404, std::nullopt); };
}

std::shared_ptr<HttpServer> HttpServer::make() { return std::make_shared<HttpServer>(); }

int HttpServer::port() const { return lfd < 0 ? -1 : Socket::boundPort(lfd); }

void HttpServer::start(uint16_t port) {
  Socket::Listen opts;
  opts.host = "127.0.0.1";
  opts.port = port;
  opts.backlog = 16;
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
  acc = FdSource::read(lfd, Queue::main(), [weak] {
    if (auto self = weak.lock()) self->acceptAll();
  });
  acc->resume();
}

void HttpServer::acceptAll() {
  for (;;) {
    int fd = Socket::accept(lfd, nullptr, /*nonBlocking=*/false);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    Socket::setReceiveTimeout(fd, receiveTimeout.count() / 1000.0);
    std::weak_ptr<HttpServer> weak = weak_from_this();
    Queue::global().async([weak, fd] {
      if (auto self = weak.lock())
        self->serve(fd);
      else
        ::close(fd);
    });
  }
}

void HttpServer::serve(int fd) {
  auto conn = std::make_shared<Conn>(fd);
  std::vector<char> chunk(65536);
  std::string got;
  size_t end = std::string::npos;
  // Reads once; false when the peer closed, failed or stayed silent past the time-out.
  auto readMore = [&] {
    ssize_t n;
    do {
      n = ::recv(fd, chunk.data(), chunk.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    got.append(chunk.data(), static_cast<size_t>(n));
    return true;
  };
  while (end == std::string::npos) {
    size_t from = got.size() < 3 ? 0 : got.size() - 3;
    if (!readMore()) return;
    end = got.find("\r\n\r\n", from);
    if (end == std::string::npos && got.size() > MAX_HEADER) return;
  }
  auto req = parseHead(std::string_view(got).substr(0, end));
  if (!req) return;
  req->body = got.substr(end + 4);
  got.clear();
  auto want = bodyLength(*req);
  // A body we cannot hold, or one cut short, is refused rather than handled half-read.
  if (!want) return replyTo(conn)(400, std::nullopt);
  while (req->body.size() < *want) {
    size_t before = got.size();
    if (!readMore()) return replyTo(conn)(400, std::nullopt);
    req->body.append(got, before, std::string::npos);
  }
  std::weak_ptr<HttpServer> weak = weak_from_this();
  Queue::main().async([weak, req = std::move(*req), reply = replyTo(conn)]() mutable {
    auto self = weak.lock();
    if (!self || !self->handle) return reply(404, std::nullopt);
    self->handle(std::move(req), std::move(reply));
  });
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
