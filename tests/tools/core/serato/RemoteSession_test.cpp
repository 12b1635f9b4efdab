/*
 * Runs RemoteServer and its sessions in this process against FakeSerato peers over loopback
 * connections. The fixture's callbacks append to shared lists, so the tests can check both what a
 * session reported and in which order. Results arrive asynchronously, so a test waits through the
 * fake peer before it checks them. A ping often goes last as a marker: once it is answered or
 * reported, the messages sent before it on that connection have been handled, which makes it
 * possible to check that something did not happen. The closing tests cover the listening port and
 * where the key comes from.
 */
#include "tools/core/serato/RemoteSession.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/Crypto.h"
#include "tests/peers/fake_serato/FakeSerato.h"
#include "tools/core/serato/OSC.h"
#include "tools/core/serato/RemoteServer.h"

namespace marovek {
namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;
using test::FakeSerato;

// An in-process server on the main queue that records what its sessions report.
class Server : public ::testing::Test {
 protected:
  // The key and the callbacks are in place before start, so the first connection already finds
  // them.
  void SetUp() override {
    server = std::make_shared<RemoteServer>("tarnwick-helper");
    server->secret = FakeSerato::testKey();
    server->log = [this](std::string_view l) { logs.emplace_back(l); };
    // Handlers are attached as soon as the session is announced, before the test sends anything on
    // it. Keeping the shared pointer lets a test read a session's flags after the server has
    // dropped it.
    server->onSession = [this](const std::shared_ptr<RemoteSession>& s) {
      sessions.push_back(s);
      s->onPaired = [this](RemoteSession&) { events.push_back("paired"); };
      s->onSubscribed = [this](RemoteSession&) { events.push_back("subscribed"); };
      s->onClosed = [this](RemoteSession&) { events.push_back("closed"); };
      s->onPing = [this] { events.push_back("ping"); };
      s->onStatus = [this](const OSCMessage& m) { events.push_back("status " + m.address); };
      s->onError = [this](const std::string& e) { events.push_back("error " + e); };
    };
    server->start("testhost", false);
  }
  // Stopping closes the remaining sessions, which reports "closed" through callbacks that capture
  // this fixture, so it must happen while the lists below still exist.
  void TearDown() override { server->stop(); }

  // A connect can succeed on the peer's side before the server has accepted it. Counting first and
  // then waiting for one more session ensures that sessions already holds the entry for f on
  // return.
  bool connect(FakeSerato& f) {
    size_t before = sessions.size();
    return f.connect(server->port) && f.waitFor([&] { return sessions.size() > before; });
  }
  size_t count(const std::string& e) const { return std::count(events.begin(), events.end(), e); }

  std::shared_ptr<RemoteServer> server;
  // In order of acceptance and not trimmed when a session closes, unlike server->sessions.
  std::vector<std::shared_ptr<RemoteSession>> sessions;
  std::vector<std::string> events;
  std::vector<std::string> logs;
};

std::vector<std::string> topicList() {
  return {RemoteServer::TOPICS.begin(), RemoteServer::TOPICS.end()};
}

TEST_F(Server, AuthorisePairAndTopics) {
  FakeSerato f;
  ASSERT_TRUE(connect(f));
  ASSERT_TRUE(f.authorize());
  auto answer = f.withAddress("/StreamMgmt/Authorize/Response").at(0);
  // Name, identifier and digest; the digest itself is checked in AuthorisationRequestShapes.
  ASSERT_EQ(answer.args.size(), 3u);
  EXPECT_EQ(answer.args[0], OSCArg("tarnwick-helper"s));
  EXPECT_EQ(answer.args[1], OSCArg(server->peerUuid));
  // A canonical lower-case UUID.
  ASSERT_EQ(server->peerUuid.size(), 36u);
  for (size_t i = 0; i < 36; ++i) {
    char c = server->peerUuid[i];
    if (i == 8 || i == 13 || i == 18 || i == 23)
      EXPECT_EQ(c, '-');
    else
      EXPECT_TRUE(std::isxdigit(c) && !std::isupper(c)) << server->peerUuid;
  }

  ASSERT_TRUE(f.pair("Serato DJ Pro", "SERATO-1"));
  // The answer, then the ten topics in order, each without arguments.
  size_t at = *f.indexOf("/StreamMgmt/Pairing/Pair");
  EXPECT_EQ(f.received[at], OSCMessage("/StreamMgmt/Pairing/Pair",
                                       {"tarnwick-helper"s, server->peerUuid, int32_t{1}}));
  // One answer plus ten topics makes eleven messages from at onwards.
  ASSERT_GE(f.received.size(), at + 11);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(f.received[at + 1 + i], OSCMessage(topicList()[i]));
  // The registration is reported before the pairing, although the pairing answer goes out ahead of
  // the topics.
  EXPECT_EQ(events, (std::vector<std::string>{"subscribed", "paired"}));
  auto& s = *sessions[0];
  EXPECT_TRUE(s.paired);
  EXPECT_EQ(s.peerName, "Serato DJ Pro");
  EXPECT_EQ(s.peerUuid, "SERATO-1");
  EXPECT_EQ(s.remoteAddress, "127.0.0.1");

  // Again: answered, but no second registration or pairing; empty names keep the old ones.
  const size_t before = f.received.size();
  f.send(OSCMessage("/StreamMgmt/Pairing/Pair", {""s}));
  ASSERT_TRUE(f.waitForCount(before + 1));
  // The ping is a marker: had the repeated request sent the topics again, one of them would stand
  // at before + 1 instead of the ping's answer.
  f.send(OSCMessage("/Ping"));
  ASSERT_TRUE(f.waitForCount(before + 2));
  EXPECT_EQ(f.received[before].address, "/StreamMgmt/Pairing/Pair");
  EXPECT_EQ(f.received[before + 1], OSCMessage("/Ping"));
  EXPECT_EQ(count("paired"), 1u);
  EXPECT_EQ(count("subscribed"), 1u);
  EXPECT_EQ(s.peerName, "Serato DJ Pro");
}

TEST_F(Server, AuthorisationRequestShapes) {
  FakeSerato f;
  ASSERT_TRUE(connect(f));
  // Without a blob: no answer, the session stays.
  f.send(OSCMessage("/StreamMgmt/Authorize/Request", {"text"s, int32_t{3}}));
  // Two blobs after another argument: one answer, over the first blob.
  f.send(OSCMessage("/StreamMgmt/Authorize/Request",
                    {int32_t{1}, OSCBlob{"first"}, OSCBlob{"second"}}));
  f.send(OSCMessage("/Ping", {int32_t{5}, "x"s}));
  ASSERT_TRUE(f.waitFor([&] { return f.indexOf("/Ping").has_value(); }));
  auto answers = f.withAddress("/StreamMgmt/Authorize/Response");
  ASSERT_EQ(answers.size(), 1u);
  auto key = FakeSerato::testKey();
  // The digest is MD5 over the challenge bytes followed by the raw key bytes, here "first" and
  // then the key.
  auto want = Crypto::md5("first"s + std::string(key.begin(), key.end()));
  EXPECT_EQ(answers[0].args.at(2), OSCArg(OSCBlob{std::string(want.begin(), want.end())}));
  EXPECT_EQ(f.withAddress("/Ping").at(0), OSCMessage("/Ping"));  // a bare answer
  EXPECT_EQ(count("ping"), 1u);
  EXPECT_FALSE(sessions[0]->closed);
}

TEST_F(Server, StatusChangedRegistersOnceWithoutPairing) {
  FakeSerato f;
  ASSERT_TRUE(connect(f));
  f.send(OSCMessage("/StreamMgmt/Pairing/StatusChanged"));
  f.send(OSCMessage("/StreamMgmt/Pairing/StatusChanged", {int32_t{1}}));
  // Ten messages are the topics alone, since StatusChanged itself gets no answer.
  ASSERT_TRUE(f.waitForCount(10));
  EXPECT_FALSE(sessions[0]->paired);
  EXPECT_EQ(events, (std::vector<std::string>{"subscribed"}));
  ASSERT_TRUE(f.pair());
  f.send(OSCMessage("/Ping"));
  ASSERT_TRUE(f.waitFor([&] { return f.indexOf("/Ping").has_value(); }));
  // Pairing after StatusChanged must not register again, so each topic is still there exactly once
  // when the ping is answered.
  for (const auto& t : topicList()) EXPECT_EQ(f.withAddress(t).size(), 1u) << t;
  EXPECT_EQ(events, (std::vector<std::string>{"subscribed", "paired", "ping"}));
}

TEST_F(Server, StatusForwardedOthersIgnored) {
  FakeSerato f;
  ASSERT_TRUE(connect(f));
  // Forwarding needs the prefix with its trailing slash at the very start: "/Status" alone and
  // "/Register/Status/..." are both dropped without an answer.
  for (const char* a : {"/Status/Deck/Playhead", "/Status", "/StreamMgmt/Authorize/Response",
                        "/Register/Status/Deck/Playhead", "/Status/ACI/x"})
    f.send(OSCMessage(a, {int32_t{0}}));
  f.send(OSCMessage("/Ping"));
  ASSERT_TRUE(f.waitFor([&] { return count("ping") == 1; }));
  EXPECT_EQ(events, (std::vector<std::string>{"status /Status/Deck/Playhead",
                                              "status /Status/ACI/x", "ping"}));
  EXPECT_EQ(f.received, (std::vector<OSCMessage>{OSCMessage("/Ping")}));
}

TEST_F(Server, UnPairShutsTheSendingSide) {
  FakeSerato f;
  ASSERT_TRUE(connect(f));
  ASSERT_TRUE(f.pair());
  f.send(OSCMessage("/StreamMgmt/Pairing/UnPair"));
  ASSERT_TRUE(f.waitForEnd());  // the remote's side of the stream ended
  EXPECT_FALSE(sessions[0]->paired);
  // Only the sending direction is shut, so the session can still read and is not closed yet.
  EXPECT_FALSE(sessions[0]->closed);
  EXPECT_EQ(count("closed"), 0u);
  // The ping's answer cannot go out: the session ends.
  f.send(OSCMessage("/Ping"));
  ASSERT_TRUE(f.waitFor([&] { return count("closed") == 1; }));
  EXPECT_TRUE(sessions[0]->closed);
  EXPECT_TRUE(server->sessions.empty());
}

TEST_F(Server, StopSendsUnPairOnlyToPairedSessions) {
  FakeSerato paired, plain;
  ASSERT_TRUE(connect(paired));
  ASSERT_TRUE(connect(plain));
  ASSERT_TRUE(paired.pair());
  server->stop();
  ASSERT_TRUE(paired.waitForEnd());
  ASSERT_TRUE(plain.waitForEnd());
  // The unpaired peer sees the stream end without a message, because UnPair is sent just to
  // sessions that completed pairing.
  EXPECT_EQ(paired.received.back(), OSCMessage("/StreamMgmt/Pairing/UnPair"));
  EXPECT_TRUE(plain.received.empty());
  EXPECT_EQ(count("closed"), 2u);
  EXPECT_TRUE(server->sessions.empty());
  // A value of -1 marks the listening socket as closed.
  EXPECT_EQ(server->lfd, -1);

  // A restart keeps the identifier.
  const std::string uuid = server->peerUuid;
  server->start("testhost", false);
  FakeSerato again;
  ASSERT_TRUE(connect(again));
  ASSERT_TRUE(again.authorize());
  EXPECT_EQ(again.withAddress("/StreamMgmt/Authorize/Response")[0].args[1], OSCArg(uuid));
}

TEST_F(Server, StreamErrorsEndTheSession) {
  FakeSerato f;
  ASSERT_TRUE(connect(f));
  // A good ping and a bad packet in one write: neither is answered.
  f.sendRaw(OSC::frame({"/Ping"}) + "/x\0\0,T\0\0"s + std::string(OSC::sentinel()));
  ASSERT_TRUE(f.waitForEnd());
  ASSERT_TRUE(f.waitFor([&] { return count("closed") == 1; }));
  // The whole read is decoded before anything is handed on, so the good ping in front of the bad
  // packet leaves no event. The error is reported before the close.
  EXPECT_EQ(events, (std::vector<std::string>{
                        "error Malformed(why: \"Unsupported OSC type tag 'T'\")", "closed"}));
  EXPECT_TRUE(f.received.empty());
}

TEST_F(Server, RefusedPeerGetsNoSession) {
  std::vector<std::string> asked;
  server->accept = [&](const std::string& a) {
    asked.push_back(a);
    return false;
  };
  FakeSerato f;
  // The fixture's connect would wait for a session that is not created here. The peer's own
  // connect still succeeds, and the refusal shows as the end of the stream.
  ASSERT_TRUE(f.connect(server->port));
  f.send(OSCMessage("/Ping"));
  ASSERT_TRUE(f.waitForEnd());
  EXPECT_EQ(asked, (std::vector<std::string>{"127.0.0.1"}));
  EXPECT_TRUE(sessions.empty());
  EXPECT_TRUE(f.received.empty());
}

TEST_F(Server, SlowReaderGetsEverythingInOrder) {
  FakeSerato f;
  ASSERT_TRUE(connect(f));
  auto& s = *sessions[0];
  // More than the socket takes at once: the rest waits for writability, in order.
  const std::string big(900000, 'b');
  const int n = 8;
  // Eight blobs of 900000 bytes make about 7.2 MB, enough to fill the queue but below the
  // 8388608-byte limit that would drop the peer. The trailing number shows any change of order.
  for (int i = 0; i < n; ++i) s.send(OSCMessage("/big", {OSCBlob{big}, int32_t{i}}));
  s.send(OSCMessage("/after"));
  ASSERT_TRUE(f.waitForCount(n + 1, 20s)) << f.received.size() << " closed " << s.closed
                                          << " broken " << f.broken << " ended " << f.ended;
  for (int i = 0; i < n; ++i)
    EXPECT_EQ(f.received[i], OSCMessage("/big", {OSCBlob{big}, int32_t{i}})) << i;
  EXPECT_EQ(f.received[n], OSCMessage("/after"));
  EXPECT_FALSE(s.closed);
}

TEST_F(Server, PeerThatNeverReadsIsDropped) {
  FakeSerato f;
  ASSERT_TRUE(connect(f));
  auto& s = *sessions[0];
  const std::string mb(1 << 20, 'm');
  // Part of the data goes into the socket's own buffers, so the send that crosses the limit is not
  // fixed; 64 MB is ample. The session closes inside send, which is why the loop can test closed
  // without waiting.
  for (int i = 0; i < 64 && !s.closed; ++i) s.send(OSCMessage("/m", {OSCBlob{mb}}));
  EXPECT_TRUE(s.closed);
  EXPECT_EQ(count("error send queue over 8388608 bytes"), 1u);
}

TEST_F(Server, MissingKeyLeavesAuthorisationUnansweredAndIsLoggedOnce) {
  // The fixture's server already has a key, so a fresh one is needed to take the path that looks
  // for it at start.
  server->stop();
  server = std::make_shared<RemoteServer>("tarnwick-helper");
  server->log = [this](std::string_view l) { logs.emplace_back(l); };
  server->onSession = [this](const std::shared_ptr<RemoteSession>& s) { sessions.push_back(s); };
  ::setenv("MAROVEK_REMOTE_SECRET", "not a key", 1);
  server->start("testhost", false);
  ::unsetenv("MAROVEK_REMOTE_SECRET");
  ASSERT_FALSE(server->secret);
  FakeSerato a, b;
  ASSERT_TRUE(connect(a));
  ASSERT_TRUE(connect(b));
  // Three requests over two sessions, one of them repeated on the same session, must share a
  // single log line.
  for (FakeSerato* f : {&a, &b, &a}) {
    f->send(OSCMessage("/StreamMgmt/Authorize/Request", {OSCBlob{"challenge"}}));
    f->send(OSCMessage("/Ping"));
  }
  // Both pings of a and the one of b are answered, so the requests sent before them have been
  // handled and left unanswered.
  ASSERT_TRUE(a.waitForCount(2));
  ASSERT_TRUE(b.waitForCount(1));
  EXPECT_TRUE(a.withAddress("/StreamMgmt/Authorize/Response").empty());
  EXPECT_TRUE(b.withAddress("/StreamMgmt/Authorize/Response").empty());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("remote-secret"), std::string::npos);
}

TEST(RemoteServerStart, BusyPortThrows) {
  auto first = std::make_shared<RemoteServer>("a");
  first->secret = FakeSerato::testKey();
  first->start("testhost", false);
  auto second = std::make_shared<RemoteServer>("b");
  second->secret = FakeSerato::testKey();
  // Asks for the port the first server was given, which is certain to be taken.
  second->fixedPort = first->port;
  try {
    second->start("testhost", false);
    ADD_FAILURE() << "bound a taken port";
  } catch (const OSC::Malformed& e) {
    EXPECT_EQ(e.why, "Remote: не открыл порт");
  }
  first->stop();
  // Once the port is free again the same server binds it.
  EXPECT_NO_THROW(second->start("testhost", false));
  EXPECT_EQ(second->port, first->port);
}

TEST(RemoteSecret, Sources) {
  const std::string hex = FakeSerato::TEST_KEY_HEX;
  struct Case {
    std::string text;
    bool valid;
  };
  // A key is 64 hex digits in either case, with surrounding white space ignored. With 63 or 65
  // digits, or a character that is not hex, the result is empty.
  const Case cases[] = {
      {hex, true},
      {"  " + hex + "\n", true},
      {[&] {
         std::string u = hex;
         for (auto& c : u) c = static_cast<char>(std::toupper(c));
         return u;
       }(),
       true},
      {hex.substr(0, 63), false},
      {hex + "0", false},
      {hex.substr(0, 62) + "zz", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto s = RemoteSession::parseSecret(c.text);
    EXPECT_EQ(s.has_value(), c.valid) << c.text;
    if (s) {
      EXPECT_EQ(*s, FakeSerato::testKey());
    }
  }

  // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/serato-secret-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  ::unsetenv("MAROVEK_REMOTE_SECRET");
  EXPECT_FALSE(RemoteSession::loadSecret(dir));
  // The temporary stream is closed at the end of this statement, so the key is on disk before it
  // is read back.
  std::ofstream(dir + "/remote-secret") << hex << "\n";
  ::chmod((dir + "/remote-secret").c_str(), 0600);
  EXPECT_EQ(RemoteSession::loadSecret(dir), FakeSerato::testKey());
  // The environment, when set, is the only source.
  ::setenv("MAROVEK_REMOTE_SECRET", std::string(64, 'a').c_str(), 1);
  // The pair "aa" decodes to 0xAA, which shows that the variable was read although the directory
  // holds a valid file.
  EXPECT_EQ(RemoteSession::loadSecret(dir)->at(0), 0xAA);
  ::setenv("MAROVEK_REMOTE_SECRET", "short", 1);
  // An invalid value does not fall back to the file.
  EXPECT_FALSE(RemoteSession::loadSecret(dir));
  ::unsetenv("MAROVEK_REMOTE_SECRET");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace marovek
