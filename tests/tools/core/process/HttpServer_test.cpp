#include "tools/core/process/HttpServer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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
    server = HttpServer::make();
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

// A connection's whole request has the time-out, however it trickles in.
TEST_F(LiveServer, DrippingHeaderIsClosedAtTheDeadline) {
  int fd = connectTo(server->port());
  const auto t0 = std::chrono::steady_clock::now();
  Socket::send(fd, "GET /x HTTP/1.1\r\nX: ");
  bool closed = false;
  Queue::runMainUntil(
      [&] {
        char b[64];
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) closed = ::recv(fd, b, sizeof b, MSG_DONTWAIT) <= 0;
        if (!closed) Socket::send(fd, "a");
        return closed;
      },
      3s);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(closed);
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 1500ms);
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
  std::string got;
  Queue::runMainUntil(
      [&] {
        char b[4096];
        ssize_t n = ::recv(older, b, sizeof b, MSG_DONTWAIT);
        if (n > 0) got.append(b, std::size_t(n));
        return n == 0;
      },
      5s);
  EXPECT_EQ(got, okReply(""));
  ::close(older);
  ::close(silent);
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
