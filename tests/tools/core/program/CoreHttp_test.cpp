/*
 * Starts a real core process and checks its HTTP server on the fixed port 47403 from outside.
 * Well-formed requests go through curl, which splits the reply into status, head and body, while
 * broken or silent ones go over a bare socket that also times the server's close. The fixture
 * holds back each of its tests until the core owns the port and answers /status. The last test
 * starts its core by hand, because it has to occupy the port first.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "platform/NetAddress.h"
#include "platform/Socket.h"
#include "shared/JS.h"
#include "tests/tools/core/program/CoreRun.h"

namespace marovek::test {
namespace {

using namespace std::chrono_literals;

const char* const URL = "http://127.0.0.1:47403";

struct Http {
  int status = 0;
  std::string head, body;
};

// One curl call; extra arguments go before the URL.
Http curl(const std::string& path, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"-s", "-i", "--max-time", "15"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(std::string(URL) + path);
  auto r = Process::runTool("/usr/bin/curl", args);
  Http h;
  // With -i curl prints the headers before the body, so the first blank line parts them. When no
  // reply came there is none, and the status stays 0, which no expected code equals.
  auto split = r.out.find("\r\n\r\n");
  if (split == std::string::npos) return h;
  h.head = r.out.substr(0, split);
  h.body = r.out.substr(split + 4);
  // The prefix is nine characters long, so "HTTP/1.1 403 ..." yields "403".
  if (h.head.rfind("HTTP/1.1 ", 0) == 0) h.status = std::stoi(h.head.substr(9, 3));
  return h;
}

bool serving(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // The limit is checked only between attempts; one slow curl may overrun it by up to its own 15
  // s.
  while (std::chrono::steady_clock::now() < end) {
    if (curl("/status", {"-H", "Host: 127.0.0.1:47403"}).status == 200) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Sends `data` (nothing when empty) and reads until the server closes; the bytes read and how
// long the server took.
std::pair<std::string, std::chrono::milliseconds> raw(const std::string& data) {
  int fd = Socket::connectTcp(*NetAddress::parse("127.0.0.1", 47403), false);
  EXPECT_GE(fd, 0);
  auto began = std::chrono::steady_clock::now();
  if (!data.empty()) Socket::send(fd, data);
  // Bounds the read if the server never closes. The loop also ends on an error, so an empty result
  // alone proves no close; callers check the time too.
  Socket::setReceiveTimeout(fd, 15);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return {got, std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - began)};
}

// Each test runs in a network of its own (see CMakeLists.txt), so the fixed port is free for
// this test's core alone.
class CoreHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    run.start({"--log"});
    // Comes before serving(), which would accept an answer from any process: this one checks that
    // the socket belongs to our core.
    ASSERT_TRUE(run.waitListening(47403, START_LIMIT)) << run.output();
    ASSERT_TRUE(serving(10s)) << run.output();
  }
  // Built anew for each test; its destructor kills and reaps the core, which frees the port for
  // the next one.
  CoreRun run;
};

TEST_F(CoreHttp, StatusWithItsKeysInOrder) {
  for (const char* host : {"Host: 127.0.0.1:47403", "Host: localhost:47403"}) {
    Http h = curl("/status", {"-H", host});
    ASSERT_EQ(h.status, 200) << host;
    EXPECT_NE(h.head.find("\r\nContent-Type: application/json"), std::string::npos);
    auto v = JS::parse(h.body);
    ASSERT_TRUE(v && v->object()) << h.body;
    std::vector<std::string> keys;
    for (const auto& [k, _] : *v->object()) keys.push_back(k);
    // Comparing vectors checks the order and also catches missing or extra keys.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"dir", "serato", "smcPad", "pads", "padRoles", "padColors",
                                        "iphone", "devices", "sampler", "mapping", "decks",
                                        "numDecks", "presets", "engine"}));
    EXPECT_EQ((*v)["decks"]->array()->size(), 4u);
  }
}

TEST_F(CoreHttp, RefusedAndUnknownRequests) {
  struct Case {
    std::string path;
    std::vector<std::string> args;
    int status;
  };
  const std::string host = "Host: 127.0.0.1:47403";
  // "Host:" with no value makes curl leave the header out. The two /nowhere rows show that the
  // host is judged before the route: 403 without a host, 404 with a good one.
  const std::vector<Case> cases = {
      {"/status", {"-H", host, "-H", "Origin: null"}, 403},
      {"/status", {"-H", host, "-H", "Sec-Fetch-Site: none"}, 403},
      {"/status", {"-H", "Host: 127.0.0.1"}, 403},
      {"/status", {"-H", "Host: LOCALHOST:47403"}, 403},
      {"/status", {"-H", "Host: example.com"}, 403},
      {"/status", {"-H", "Host:"}, 403},
      {"/nowhere", {"-H", "Host:"}, 403},
      {"/nowhere", {"-H", host}, 404},
      {"/status/", {"-H", host}, 404},
      {"/status", {"-H", host, "-X", "get"}, 404},
      {"/status", {"-H", host, "-X", "POST"}, 404},
      {"/engine", {"-H", host, "-X", "POST", "--data", "{}"}, 400},
  };
  for (const auto& c : cases) {
    Http h = curl(c.path, c.args);
    std::string shown = c.path;
    for (const auto& a : c.args) shown += " " + a;
    EXPECT_EQ(h.status, c.status) << shown;
    EXPECT_EQ(h.body, "") << shown;
    EXPECT_NE(h.head.find("\r\nContent-Length: 0"), std::string::npos) << shown;
  }
}

TEST_F(CoreHttp, OverlongOrSilentRequestsAreDroppedWithoutReply) {
  // The header never ends, so only its size can make the server close this soon; the silent
  // connection below lasts at least 4.5 s.
  auto [longGot, longTook] = raw("GET /status HTTP/1.1\r\nX: " + std::string(70000, 'a'));
  EXPECT_EQ(longGot, "");
  EXPECT_LT(longTook, 3s);
  auto [silentGot, silentTook] = raw("");
  EXPECT_EQ(silentGot, "");
  EXPECT_GE(silentTook, 4500ms);
  EXPECT_LT(silentTook, 8s);
  // The server is unharmed: the status comes whole.
  const Http after = curl("/status", {"-H", "Host: 127.0.0.1:47403"});
  EXPECT_EQ(after.status, 200);
  const auto v = JS::parse(after.body);
  EXPECT_TRUE(v && (*v)["decks"] && (*v)["decks"]->array()) << after.body;
}

TEST(CoreHttpPort, RetriedWhileBusyAndBoundOnceFree) {
  int busy = Socket::listenTcp({.host = "127.0.0.1", .port = 47403});
  ASSERT_GE(busy, 0) << "the test's own network has the port free";
  CoreRun run;
  run.start();
  const std::string line = "статус для строки меню: порт 47403 занят — жду\n";
  ASSERT_TRUE(run.waitFor(line, START_LIMIT)) << run.output();
  // Keeps the port busy long enough for further attempts to fail, so that a repeated line would
  // show up below.
  std::this_thread::sleep_for(2500ms);
  ::close(busy);
  auto freed = std::chrono::steady_clock::now();
  ASSERT_TRUE(run.waitListening(47403, START_LIMIT)) << run.output();
  EXPECT_LT(std::chrono::steady_clock::now() - freed, 2600ms);
  ASSERT_TRUE(serving(10s)) << run.output();
  std::string out = run.output();
  // The first and last occurrence coincide only if the line was printed once; waitFor has already
  // proved it is there.
  EXPECT_EQ(out.find(line), out.rfind(line)) << out;
}

}  // namespace
}  // namespace marovek::test
