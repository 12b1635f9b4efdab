#include "tools/app/HttpClient.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/NetAddress.h"
#include "platform/Queue.h"
#include "tests/tools/app/ReadRequest.h"
#include "platform/Socket.h"
#include "platform/VirtualClock.h"

namespace marovek::app {
namespace {

using namespace std::chrono_literals;

// A server on an ephemeral loopback port for one connection, or for as many as it is given
// answers, one after another: records the request (head and a Content-Length body) and answers
// with the connection's answer, then closes unless told to hang on.
class OneShotServer {
 public:
  explicit OneShotServer(std::function<void(int fd)> answer)
      : OneShotServer(std::vector<std::function<void(int fd)>>{std::move(answer)}) {}
  explicit OneShotServer(std::vector<std::function<void(int fd)>> answers) {
    listen_ = Socket::listenTcp({.host = "127.0.0.1", .port = 0, .nonBlocking = false});
    EXPECT_GE(listen_, 0);
    port = static_cast<uint16_t>(Socket::boundPort(listen_));
    thread_ = std::thread([this, answers = std::move(answers)] {
      for (const auto& answer : answers) {
        int fd = Socket::accept(listen_, nullptr, false);
        if (fd < 0) return;
        ++connections;
        std::string in = readRequest(fd);
        request = in;
        answer(fd);
        ::close(fd);
      }
    });
  }
  ~OneShotServer() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }

  uint16_t port = 0;
  std::string request;  // read once the reply is in
  std::atomic<int> connections{0};

 private:
  int listen_ = -1;
  std::thread thread_;
};

void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(size_t(n));
  }
}

std::function<void(int)> answerWith(std::string bytes) {
  return [bytes](int fd) { sendAll(fd, bytes); };
}

// Runs one request to the end on the main queue.
std::optional<HttpReply> run(const HttpClient& client, std::string_view method,
                             std::string_view path, std::string body, double timeout) {
  bool finished = false;
  std::optional<HttpReply> out;
  client.request(method, path, std::move(body), timeout, [&](std::optional<HttpReply> r) {
    out = std::move(r);
    finished = true;
  });
  EXPECT_TRUE(Queue::runMainUntil([&] { return finished; }, 20s));
  return out;
}

TEST(HttpClient, GetSendsTheFixedHeadAndReturnsTheBody) {
  OneShotServer server(answerWith("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"));
  auto reply = run(HttpClient(server.port), "GET", "/status", {}, 1);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "hello");
  EXPECT_EQ(server.request,
            "GET /status HTTP/1.1\r\nHost: 127.0.0.1:47403\r\nConnection: close\r\n\r\n");
}

TEST(HttpClient, PostCarriesItsLengthAndAnyStatusComesBack) {
  OneShotServer server(answerWith("HTTP/1.1 400 Bad Request\r\nContent-Length: 2\r\n\r\nno"));
  auto reply = run(HttpClient(server.port), "POST", "/presets", "{\"a\":1}", 1);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(reply->body, "no");
  EXPECT_EQ(server.request,
            "POST /presets HTTP/1.1\r\nHost: 127.0.0.1:47403\r\nConnection: close\r\n"
            "Content-Length: 7\r\n\r\n{\"a\":1}");
}

TEST(HttpClient, ReplyWithoutLengthEndsAtClose) {
  OneShotServer server(answerWith("HTTP/1.0 200 OK\r\n\r\nuntil the end"));
  auto reply = run(HttpClient(server.port), "GET", "/", {}, 1);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "until the end");
}

TEST(HttpClient, FailuresGiveNothing) {
  // Refused: a port that was just free.
  int probe = Socket::listenTcp({.host = "127.0.0.1", .port = 0});
  uint16_t freePort = static_cast<uint16_t>(Socket::boundPort(probe));
  ::close(probe);
  EXPECT_FALSE(run(HttpClient(freePort), "GET", "/status", {}, 1));

  for (std::string junk : {std::string("junk\r\n\r\n"), std::string("HTTP/1.1 200 OK\r\n"),
                           std::string("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nshort"),
                           std::string("HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n"),
                           std::string("HTTP/1.1 2000 OK\r\n\r\n")}) {
    OneShotServer server(answerWith(junk));
    EXPECT_FALSE(run(HttpClient(server.port), "GET", "/", {}, 1)) << junk;
  }
}

// A connection the server ends before a byte of its reply, closed or reset (as the core does to
// one it has not read when a flood fills its room): a GET is asked once more on a new one, and
// only once; a POST is not, nor a GET that got part of a reply.
TEST(HttpClient, AGetEndedBeforeItsReplyIsAskedOnceMore) {
  const auto close = [](int) {};
  const auto reset = [](int fd) {
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  };
  const auto hello = answerWith("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  const auto part = answerWith("HTTP/1.1 200 OK\r\n");
  struct Case {
    const char* name;
    const char* method;
    std::vector<std::function<void(int)>> answers;
    bool answered;
    int connections;
  };
  const Case cases[] = {
      {"closed, then answered", "GET", {close, hello}, true, 2},
      {"reset, then answered", "GET", {reset, hello}, true, 2},
      {"closed twice", "GET", {close, close, hello}, false, 2},
      {"a POST closed", "POST", {close, hello}, false, 1},
      {"part of a reply, then closed", "GET", {part, hello}, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneShotServer server(c.answers);
    auto reply = run(HttpClient(server.port), c.method, "/status", {}, 2);
    EXPECT_EQ(bool(reply), c.answered);
    if (reply) {
      EXPECT_EQ(reply->body, "hello");
    }
    // A try that would come late is in by now.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.connections, c.connections);
  }
}

TEST(HttpClient, EndlessHeadersFailAtTheCap) {
  std::atomic<size_t> written{0};
  OneShotServer server([&](int fd) {
    sendAll(fd, "HTTP/1.1 200 OK\r\n");
    std::string line = "X-Fill: " + std::string(4000, 'y') + "\r\n";
    // Keep writing until the client hangs up: it must stop at the cap, not run out of memory.
    for (;;) {
      ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      written += size_t(n);
      if (written > 4 * HttpReplyReader::MAX_BODY) break;
    }
  });
  EXPECT_FALSE(run(HttpClient(server.port), "GET", "/", {}, 5));
  EXPECT_GE(written.load(), HttpReplyReader::MAX_BODY);
  EXPECT_LT(written.load(), 4 * HttpReplyReader::MAX_BODY);
}

TEST(HttpClient, SilenceTimesOutOnTheClock) {
  std::atomic<bool> release{false};
  OneShotServer server([&](int) {
    while (!release) std::this_thread::sleep_for(5ms);
  });
  VirtualClock clock;
  Clock::install(&clock);
  bool finished = false;
  std::optional<HttpReply> out{HttpReply{}};
  HttpClient(server.port).get("/status", 1, [&](std::optional<HttpReply> r) {
    out = std::move(r);
    finished = true;
  });
  Queue::runMainFor(200ms);
  EXPECT_FALSE(finished);
  clock.advance(900ms);
  Queue::runMainFor(50ms);
  EXPECT_FALSE(finished);
  clock.advance(200ms);
  EXPECT_TRUE(Queue::runMainUntil([&] { return finished; }, 5s));
  EXPECT_FALSE(out);
  Clock::install(nullptr);
  release = true;
}

TEST(HttpReplyReader, PiecesTable) {
  struct Case {
    std::string bytes;
    bool closeAtEnd;
    HttpReplyReader::State want;
    int status;
    std::string body;
  };
  using S = HttpReplyReader::State;
  const Case cases[] = {
      {"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", false, S::Done, 204, ""},
      {"HTTP/1.1 200 OK\r\ncontent-length:  3 \r\n\r\nabcdef", false, S::Done, 200, "abc"},
      {"HTTP/1.1 200\r\n\r\nrest", true, S::Done, 200, "rest"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", true,
       S::Failed, 0, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", false, S::Failed,
       0, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 16777217\r\n\r\n", false, S::Failed, 0, ""},
      {"HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", false, S::Failed, 0, ""},
      {"HTTP/1.1 200 OK\r\n", true, S::Failed, 0, ""},
      {"", true, S::Failed, 0, ""},
  };
  for (const Case& c : cases) {
    // Byte by byte, so every split of the head and body is crossed.
    HttpReplyReader reader;
    for (char ch : c.bytes)
      if (reader.feed(std::string_view(&ch, 1)) != S::More) break;
    if (c.closeAtEnd) reader.finish();
    EXPECT_EQ(reader.state(), c.want) << c.bytes;
    if (c.want == S::Done) {
      EXPECT_EQ(reader.reply().status, c.status) << c.bytes;
      EXPECT_EQ(reader.reply().body, c.body) << c.bytes;
    }
  }
}

}  // namespace
}  // namespace marovek::app
