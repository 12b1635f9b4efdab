#include "tools/core/process/HttpServer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/NetAddress.h"
#include "platform/Queue.h"
#include "platform/Socket.h"

namespace marovek {
namespace {

using namespace std::chrono_literals;

// --- parsing ----------------------------------------------------------------------------

TEST(HttpParse, RequestLineHeadersAndTarget) {
  auto req = HttpServer::parseHead(
      "GET  /a%20b/c?x=1&x=2&flag&y=%C3%A9  HTTP/1.1\r\n"
      "Host: 127.0.0.1:47403\r\n"
      "X-Mixed-CASE:  \t padded value \t\r\n"
      "no colon here\r\n"
      "Dup: first\r\n"
      "dup: second\r\n"
      "Empty:");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "GET");
  EXPECT_EQ(req->path, "/a b/c");
  EXPECT_EQ(req->query,
            (std::map<std::string, std::string>{{"x", "1"}, {"flag", ""}, {"y", "\xC3\xA9"}}));
  EXPECT_EQ(req->headers, (std::map<std::string, std::string>{{"host", "127.0.0.1:47403"},
                                                              {"x-mixed-case", "padded value"},
                                                              {"dup", "second"},
                                                              {"empty", ""}}));
  EXPECT_EQ(req->body, "");
}

TEST(HttpParse, MethodCaseKeptAndOddTargets) {
  struct Case {
    std::string head;
    bool parses;
    std::string method, path;
    size_t queryItems;
  };
  const std::vector<Case> cases = {
      {"get /status", true, "get", "/status", 0},
      {"GET /status/", true, "GET", "/status/", 0},
      // Not a valid reference: the path is the target as received, with no query.
      {"GET /a b", true, "GET", "/a", 0},
      {"GET /bad%zz?q=1", true, "GET", "/bad%zz?q=1", 0},
      {"GET /\xFF?q=1", true, "GET", "/\xEF\xBF\xBD?q=1", 0},
      {"GET", false, "", "", 0},
      {"   ", false, "", "", 0},
      {"", false, "", "", 0},
  };
  for (const auto& c : cases) {
    auto req = HttpServer::parseHead(c.head);
    ASSERT_EQ(req.has_value(), c.parses) << c.head;
    if (!req) continue;
    EXPECT_EQ(req->method, c.method) << c.head;
    EXPECT_EQ(req->path, c.path) << c.head;
    EXPECT_EQ(req->query.size(), c.queryItems) << c.head;
  }
}

TEST(HttpParse, ContentLength) {
  struct Case {
    const char* value;  // nullptr: no header
    std::optional<size_t> want;
  };
  const std::vector<Case> cases = {
      {nullptr, 0},
      {"10", 10},
      {"+7", 7},
      {"0", 0},
      {"abc", 0},
      {"12abc", 0},
      {"-5", 0},
      {"", 0},
      {"1048576", 1048576},
      {"1048577", std::nullopt},
      {"99999999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    HttpReq req;
    if (c.value) req.headers["content-length"] = c.value;
    EXPECT_EQ(HttpServer::bodyLength(req), c.want) << (c.value ? c.value : "(none)");
  }
}

TEST(HttpParse, Response) {
  EXPECT_EQ(HttpServer::response(404, std::nullopt),
            "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(HttpServer::response(200, JS(JS::Object{{"t", "é"}})),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: application/json\r\n"
            "Content-Length: 10\r\n\r\n{\"t\":\"\xC3\xA9\"}");
  const std::vector<std::pair<int, std::string>> reasons = {
      {200, "OK"}, {400, "Bad Request"}, {403, "Forbidden"}, {404, "Not Found"}, {500, "OK"}};
  for (const auto& [status, reason] : reasons)
    EXPECT_EQ(HttpServer::response(status, std::nullopt)
                  .rfind("HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n", 0),
              0u)
        << status;
}

// --- a live server on an ephemeral port ----------------------------------------------------

// Serves the main queue on the test thread while a client talks to the server on another.
class LiveServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server = HttpServer::make(io);
    server->requestTimeout = 400ms;
    server->log = [this](std::string_view line) { logs.emplace_back(line); };
    server->handle = [this](HttpReq req, HttpReply reply) {
      {
        std::lock_guard<std::mutex> g(mu);
        handled.push_back(req);
      }
      reply(200, JS(JS::Object{{"body", req.body}}));
    };
    server->start(0);
    ASSERT_GT(server->port(), 0);
  }

  // Connects, sends the pieces with a pause between them, then reads until the server closes.
  // `closeWrite` ends our sending side after the last piece.
  std::string exchange(const std::vector<std::string>& pieces, bool closeWrite = false,
                       std::chrono::milliseconds pause = 20ms) {
    std::string got;
    std::atomic<bool> done{false};
    int port = server->port();
    std::thread client([&] {
      int fd = Socket::connectTcp(*NetAddress::parse("127.0.0.1", port), false);
      for (const auto& p : pieces) {
        Socket::send(fd, p);
        std::this_thread::sleep_for(pause);
      }
      if (closeWrite) ::shutdown(fd, SHUT_WR);
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
      ::close(fd);
      done = true;
    });
    Queue::runMainUntil([&] { return done.load(); }, 10s);
    client.join();
    return got;
  }

  size_t handledCount() {
    std::lock_guard<std::mutex> g(mu);
    return handled.size();
  }

  // The queue the server serves its connections on, for tests that hold it up.
  std::shared_ptr<Queue> io = Queue::serial("http test");
  std::shared_ptr<HttpServer> server;
  std::vector<std::string> logs;
  std::mutex mu;
  std::vector<HttpReq> handled;
};

std::string okReply(const std::string& body) {
  return HttpServer::response(200, JS(JS::Object{{"body", body}}));
}

TEST_F(LiveServer, AssemblesPiecesAndHandlesBareRequests) {
  EXPECT_EQ(exchange({"GE", "T /status?a=1 HT", "TP/1.1\r\nHost: x\r", "\n\r\n"}), okReply(""));
  ASSERT_EQ(handledCount(), 1u);
  EXPECT_EQ(handled[0].path, "/status");
  EXPECT_EQ(handled[0].headers.at("host"), "x");

  EXPECT_EQ(exchange({"GET /\r\n\r\n"}), okReply(""));
  ASSERT_EQ(handledCount(), 2u);
  EXPECT_TRUE(handled[1].headers.empty());
}

TEST_F(LiveServer, BodyUpToItsLength) {
  // In pieces; bytes that come with the last piece beyond the length stay in the body.
  EXPECT_EQ(exchange({"POST /p HTTP/1.1\r\nContent-Length: 6\r\n\r\nabc", "defXY"}),
            okReply("abcdefXY"));
  // No usable length: nothing is waited for.
  EXPECT_EQ(exchange({"POST /p HTTP/1.1\r\nContent-Length: nope\r\n\r\nab"}), okReply("ab"));
  EXPECT_EQ(handledCount(), 2u);
}

TEST_F(LiveServer, ShortOrOversizedBodyIsRefusedUnhandled) {
  const std::string bad = HttpServer::response(400, std::nullopt);
  // The peer stops sending after 4 of 10 bytes.
  EXPECT_EQ(exchange({"POST /p HTTP/1.1\r\nContent-Length: 10\r\n\r\nabcd"}, true), bad);
  // The peer keeps the connection open but silent past the receive time-out.
  EXPECT_EQ(exchange({"POST /p HTTP/1.1\r\nContent-Length: 10\r\n\r\nabcd"}), bad);
  EXPECT_EQ(exchange({"POST /p HTTP/1.1\r\nContent-Length: 1048577\r\n\r\nabcd"}, true), bad);
  EXPECT_EQ(handledCount(), 0u);
}

TEST_F(LiveServer, MalformedOrStalledHeadersCloseWithoutReply) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool closeWrite;
  };
  const std::vector<Case> cases = {
      {"peer closes mid-header", {"GET /status HTTP/1.1\r\nHost: x"}, true},
      {"silent mid-header", {"GET /status HTTP/1.1\r\n"}, false},
      {"bare line feeds", {"GET /status HTTP/1.1\n\n"}, false},
      {"one-word request line", {"GET\r\n\r\n"}, false},
      {"header too long", {std::string(HttpServer::MAX_HEADER + 1, 'a')}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(exchange(c.pieces, c.closeWrite), "") << c.name;
  EXPECT_EQ(handledCount(), 0u);
}

TEST_F(LiveServer, BlankLineFoundPastTheLimitStillCounts) {
  // The blank line arrives in a later read that takes the total beyond the limit.
  std::string head = "GET /x HTTP/1.1\r\nContent-Length: 20\r\nX-Pad: ";
  head += std::string(HttpServer::MAX_HEADER - 10 - head.size(), 'p');
  const std::string tail(20, 't');
  EXPECT_EQ(exchange({head, "\r\n\r\n" + tail}), okReply(tail));
}

TEST_F(LiveServer, ReplyLaterFromAnotherThreadOnce) {
  std::thread later;
  server->handle = [&](HttpReq, HttpReply reply) {
    later = std::thread([reply] {
      std::this_thread::sleep_for(50ms);
      reply(404, std::nullopt);
      reply(200, JS("ignored"));
    });
  };
  EXPECT_EQ(exchange({"GET /x\r\n\r\n"}), HttpServer::response(404, std::nullopt));
  later.join();
}

TEST_F(LiveServer, DroppedReplyClosesTheConnection) {
  server->handle = [](HttpReq, HttpReply) {};
  EXPECT_EQ(exchange({"GET /x\r\n\r\n"}), "");
}

int connectTo(int port) { return Socket::connectTcp(*NetAddress::parse("127.0.0.1", port), false); }

// True when the server closed fd (end of file or reset) within `limit`.
bool closedBy(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  bool closed = false;
  Queue::runMainUntil(
      [&] {
        char b[4096];
        if (::poll(&p, 1, 0) > 0) closed = ::recv(fd, b, sizeof b, MSG_DONTWAIT) <= 0;
        return closed;
      },
      limit);
  return closed;
}

// What the server sends on fd until it closes it (serving the main queue meanwhile).
std::string replyOn(int fd) {
  std::string got;
  Queue::runMainUntil(
      [&] {
        char b[4096];
        ssize_t n = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
        if (n > 0) got.append(b, std::size_t(n));
        return n == 0;
      },
      10s);
  return got;
}

// A connection's whole request has the time-out, however it trickles in: a byte every 20 ms
// would keep it open for good if each byte set the deadline anew (and never reaches the header
// limit in the 10 s waited here).
TEST_F(LiveServer, DrippingHeaderIsClosedAtTheDeadline) {
  int fd = connectTo(server->port());
  const auto t0 = std::chrono::steady_clock::now();
  Socket::send(fd, "GET /x HTTP/1.1\r\nX: ");
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - t0 < 10s) {
    Queue::runMainFor(20ms);
    char b[64];
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) closed = ::recv(fd, b, sizeof b, MSG_DONTWAIT) <= 0;
    if (!closed) Socket::send(fd, "a");
  }
  EXPECT_TRUE(closed);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 350ms);  // not before the time-out
  EXPECT_EQ(handledCount(), 0u);
  ::close(fd);
}

// At the limit of connections still sending their requests, the one silent the longest is
// closed to make room, not the oldest.
TEST_F(LiveServer, FullServerClosesTheLongestSilentConnection) {
  server->maxReading = 2;
  server->requestTimeout = 5s;
  const int port = server->port();
  int older = connectTo(port);
  Queue::runMainFor(50ms);
  int silent = connectTo(port);
  Queue::runMainFor(50ms);
  Socket::send(older, "GET /x HTTP/1.1\r\n");
  Queue::runMainFor(50ms);
  EXPECT_EQ(exchange({"GET /status\r\n\r\n"}), okReply(""));
  EXPECT_TRUE(closedBy(silent, 1s));
  EXPECT_FALSE(closedBy(older, 200ms));
  // The survivor finishes its request.
  Socket::send(older, "\r\n");
  EXPECT_EQ(replyOn(older), okReply(""));
  ::close(older);
  ::close(silent);
}

// Connections waiting in the accept queue of a listening socket.
unsigned pendingAccepts(int lfd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  return ::getsockopt(lfd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 ? info.tcpi_unacked : 0;
}

// True once the peer's system has acknowledged all that was sent on fd.
bool acknowledged(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_unacked == 0;
}

// Holds a serial queue up for as long as it lives.
class Hold {
 public:
  explicit Hold(Queue& queue) {
    queue.async([this, until = released_.get_future().share()] {
      held_ = true;
      until.wait();
    });
    while (!held_) std::this_thread::sleep_for(1ms);
  }
  ~Hold() { released_.set_value(); }

 private:
  std::promise<void> released_;
  std::atomic<bool> held_{false};
};

// Silence is what the server has read, not what it has not got round to: a request that came
// in whole while the server was busy is read, not closed, when a new connection needs its room.
TEST_F(LiveServer, ARequestWaitingUnreadIsNotTakenForSilence) {
  server->maxReading = 1;
  server->requestTimeout = 5s;
  const int port = server->port();
  auto pending = [&](unsigned n) {
    return Queue::runMainUntil([&] { return pendingAccepts(server->lfd) == n; }, 5s);
  };
  int sender = -1;
  {
    // Accepted before it sends anything: its first read finds nothing.
    Hold busy(*io);
    sender = connectTo(port);
    ASSERT_TRUE(pending(1));
  }
  ASSERT_TRUE(pending(0));
  io->sync([] {});
  int other = -1;
  {
    // While the server is busy another connection waits to be accepted, and then the request
    // comes in whole.
    Hold busy(*io);
    other = connectTo(port);
    ASSERT_TRUE(pending(1));
    Socket::send(sender, "GET /status\r\n\r\n");
    ASSERT_TRUE(Queue::runMainUntil([&] { return acknowledged(sender); }, 5s));
  }
  EXPECT_EQ(replyOn(sender), okReply(""));
  ::close(other);
  ::close(sender);
}

// A reply that its client does not read waits on no thread: others are answered meanwhile, and
// the connection is closed once the reply time-out has passed.
TEST_F(LiveServer, UnreadReplyHoldsNothingUp) {
  server->replyTimeout = 500ms;
  const std::string big(8 << 20, 'b');
  server->handle = [&](HttpReq req, HttpReply reply) {
    reply(200, JS(JS::Object{{"body", req.path == "/big" ? big : std::string()}}));
  };
  int greedy = connectTo(server->port());
  Socket::send(greedy, "GET /big\r\n\r\n");
  Queue::runMainFor(100ms);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(exchange({"GET /small\r\n\r\n"}), okReply("")) << i;
  Queue::runMainFor(600ms);
  std::size_t got = 0;
  Queue::runMainUntil(
      [&] {
        char b[65536];
        ssize_t n = ::recv(greedy, b, sizeof b, MSG_DONTWAIT);
        if (n > 0) got += std::size_t(n);
        return n == 0 || (n < 0 && errno != EAGAIN);
      },
      5s);
  EXPECT_LT(got, big.size());
  ::close(greedy);
}

// True when the server has closed or reset fd, told without reading what it sent.
bool ended(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// Serves the main queue until the server has closed or reset fd, or `limit` has passed.
bool endedWithin(int fd, std::chrono::milliseconds limit) {
  return Queue::runMainUntil([&] { return ended(fd); }, limit);
}

// Reads a reply of the server's in steps of 16 KB every 5 ms, on a thread of its own, so that
// the server sees it taking bytes steadily for longer than a second.
class SteadyReader {
 public:
  SteadyReader(int port, const std::string& request) {
    thread_ = std::thread([this, port, request] {
      int fd = connectTo(port);
      Socket::send(fd, request);
      char b[16384];
      ssize_t n;
      while ((n = ::recv(fd, b, sizeof b, 0)) > 0) {
        got_ += static_cast<size_t>(n);
        std::this_thread::sleep_for(5ms);
      }
      ::close(fd);
      done_ = true;
    });
  }
  ~SteadyReader() { thread_.join(); }
  size_t got() const { return got_; }
  // Serves the main queue until the server has closed the connection.
  bool finish() {
    return Queue::runMainUntil([&] { return done_.load(); }, 30s);
  }

 private:
  std::atomic<size_t> got_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Beyond the bound of replies being written, the one the client has taken nothing of for the
// longest is closed to make room; a reply being read is kept, however long ago it began.
TEST_F(LiveServer, UnreadRepliesBeyondTheBoundCloseTheOneStalledLongest) {
  server->maxWriting = 2;
  server->replyTimeout = 20s;  // only the bound closes anything here
  const std::string big(8 << 20, 'b');
  server->handle = [&](HttpReq, HttpReply reply) { reply(200, HttpBody::written(big)); };
  const int port = server->port();
  SteadyReader reader(port, "GET /big\r\n\r\n");
  ASSERT_TRUE(Queue::runMainUntil([&] { return reader.got() > 0; }, 5s));
  int first = connectTo(port);
  Socket::send(first, "GET /big\r\n\r\n");
  Queue::runMainFor(200ms);
  int second = connectTo(port);
  Socket::send(second, "GET /big\r\n\r\n");
  EXPECT_TRUE(endedWithin(first, 10s));
  EXPECT_FALSE(endedWithin(second, 200ms));
  ASSERT_TRUE(reader.finish());
  EXPECT_EQ(reader.got(), HttpServer::response(200, HttpBody::written(big)).size());
  ::close(first);
  ::close(second);
}

// The reply time-out counts from the last bytes the client took: a client that reads steadily
// gets the whole of a reply that takes it far longer, one that takes nothing is closed.
TEST_F(LiveServer, TheReplyTimeOutCountsFromTheLastBytesTaken) {
  server->replyTimeout = 300ms;
  const std::string big(8 << 20, 'b');
  server->handle = [&](HttpReq, HttpReply reply) { reply(200, HttpBody::written(big)); };
  const int port = server->port();
  SteadyReader reader(port, "GET /big\r\n\r\n");
  int stalled = connectTo(port);
  Socket::send(stalled, "GET /big\r\n\r\n");
  EXPECT_TRUE(endedWithin(stalled, 10s));
  ASSERT_TRUE(reader.finish());
  EXPECT_EQ(reader.got(), HttpServer::response(200, HttpBody::written(big)).size());
  ::close(stalled);
}

// Requests that have come in whole wait for the main queue in a list of the server's own:
// while the main queue is busy, beyond the bound (of requests, or of the bytes of their bodies)
// the oldest is closed unanswered, so that the handler then sees only the newest few and no
// pile of them builds up.
TEST_F(LiveServer, RequestsWaitingForTheMainQueueAreBounded) {
  struct Case {
    const char* name;
    size_t maxHandling, maxHandlingBytes, body;
  } cases[] = {{"requests", 3, HttpServer::MAX_HANDLING_BYTES, 0},
               {"bytes of bodies", HttpServer::MAX_HANDLING, 3000, 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->maxHandling = c.maxHandling;
    server->maxHandlingBytes = c.maxHandlingBytes;
    const size_t before = handledCount();
    std::vector<int> fds;
    for (int i = 0; i < 10; ++i) {
      fds.push_back(connectTo(server->port()));
      Socket::send(fds.back(), "POST /r" + std::to_string(i) + "\r\nContent-Length: " +
                                   std::to_string(c.body) + "\r\n\r\n" + std::string(c.body, 'x'));
    }
    // The main queue is not served meanwhile; the server's own queue closes the oldest.
    auto closed = [&] { return std::count_if(fds.begin(), fds.begin() + 7, ended); };
    for (auto until = std::chrono::steady_clock::now() + 10s;
         closed() < 7 && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(closed(), 7);
    EXPECT_EQ(handledCount(), before);
    for (int i = 0; i < 7; ++i) {
      char b[64];
      EXPECT_EQ(::recv(fds[i], b, sizeof b, 0), 0) << i;  // no reply
    }
    ASSERT_TRUE(Queue::runMainUntil([&] { return handledCount() == before + 3; }, 5s));
    for (int i = 7; i < 10; ++i) {
      EXPECT_EQ(replyOn(fds[i]), okReply(std::string(c.body, 'x'))) << i;
      EXPECT_EQ(handled[before + static_cast<size_t>(i - 7)].path, "/r" + std::to_string(i));
    }
    for (int fd : fds) ::close(fd);
  }
}

TEST(HttpServerStart, AServerLetsGoOfItsPortWhenDestroyed) {
  auto server = HttpServer::make();
  server->start(0);
  const int port = server->port();
  ASSERT_GT(port, 0);
  server.reset();
  int again = -1;
  Queue::runMainUntil(
      [&] {
        again = Socket::listenTcp({.host = "127.0.0.1", .port = static_cast<uint16_t>(port)});
        return again >= 0;
      },
      2s);
  EXPECT_GE(again, 0);
  if (again >= 0) ::close(again);
}

// Its connections too: their clients see the end rather than a socket held for good.
TEST(HttpServerStart, AServerClosesItsConnectionsWhenDestroyed) {
  auto server = HttpServer::make();
  server->start(0);
  const int port = server->port();
  ASSERT_GT(port, 0);
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(connectTo(port));
    Socket::send(clients.back(), "GET /x HTTP/1.1\r\n");
  }
  Queue::runMainFor(300ms);
  server.reset();
  size_t ended = 0;
  Queue::runMainUntil(
      [&] {
        ended = 0;
        for (int fd : clients) {
          pollfd p{fd, POLLIN, 0};
          char b[64];
          if (::poll(&p, 1, 0) > 0 && ::recv(fd, b, sizeof b, MSG_DONTWAIT | MSG_PEEK) <= 0) ++ended;
        }
        return ended == clients.size();
      },
      3s);
  EXPECT_EQ(ended, clients.size());
  for (int fd : clients) ::close(fd);
}

TEST(HttpServerStart, RetriesWhileThePortIsTakenAndLogsOnce) {
  int busy = Socket::listenTcp({.host = "127.0.0.1", .port = 0});
  ASSERT_GE(busy, 0);
  const int port = Socket::boundPort(busy);
  auto server = HttpServer::make();
  server->retryInterval = 100ms;
  std::vector<std::string> logs;
  server->log = [&](std::string_view line) { logs.emplace_back(line); };
  server->start(static_cast<uint16_t>(port));
  EXPECT_EQ(server->port(), -1);
  Queue::runMainFor(350ms);
  EXPECT_EQ(server->port(), -1);
  ::close(busy);
  EXPECT_TRUE(Queue::runMainUntil([&] { return server->port() == port; }, 2s));
  EXPECT_EQ(logs, std::vector<std::string>{"статус для строки меню: порт " + std::to_string(port) +
                                           " занят — жду"});
}

}  // namespace
}  // namespace marovek
