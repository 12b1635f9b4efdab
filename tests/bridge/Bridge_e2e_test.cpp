// The built MAROVEK Bridge with the test as its core (over the channel), as Serato (a JACK
// client on its source and destination) and as phones (UDP on port 47400).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "tests/bridge/PortSockets.h"
#include "tests/bridge/SeratoMidi.h"
#include "tests/link/LinkRun.h"
#include "tests/peers/fake_phone/UdpPhone.h"

namespace marovek::bridge::test {
namespace {

using namespace std::chrono_literals;
using marovek::test::LinkRun;
using marovek::test::TempDir;
using B = std::vector<uint8_t>;
using fake::UdpPhone;

const std::string TOKEN = "00112233445566ff";
const std::string PROGRAM = MAROVEK_BINARY_DIR "/bin/MAROVEK Bridge";

// The sockets of UDP 47400 connected to this port of a peer.
int connectedTo(uint16_t peerPort) {
  int n = 0;
  for (const auto& s : portSockets()) n += s.remotePort == peerPort;
  return n;
}

class BridgeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(serato.ok()) << "no JACK server";
    run = std::make_unique<LinkRun>(PROGRAM, dir.path(), LinkRun::Env{}, dir.file("out"));
    ASSERT_TRUE(serato.attach());
    run->send(JS::Object{{"allow", JS::Array{JS::Array{"127.0.0.1", TOKEN}}}});
  }
  std::string out() const { return dir.read("out"); }
  // Sends pings until the Bridge answers one: the allow list is in and the socket bound.
  bool ready(UdpPhone& phone) {
    for (int i = 0; i < 50; ++i) {
      phone.ping("ready...");
      if (auto d = phone.read(100ms); d && (*d)[0] == 'p') return true;
    }
    return false;
  }

  TempDir dir;
  SeratoMidi serato;
  std::unique_ptr<LinkRun> run;
};

TEST_F(BridgeE2E, PhoneMidiReachesSeratoOnceWithAValidToken) {
  UdpPhone phone(TOKEN);
  ASSERT_TRUE(ready(phone));
  phone.midi(1, 0x90, 0x3C, 0x64);
  EXPECT_EQ(serato.wait(1), (std::vector<B>{{0x90, 0x3C, 0x64}}));
  phone.midi(1, 0x90, 0x3C, 0x64);                          // a repeat
  UdpPhone(std::string(16, 'a')).midi(2, 0x90, 0x3D, 0x64);  // a wrong token
  phone.sendRaw(phone.midiPacket(3, 0x90, 0x3E, 0x64).substr(0, 8));
  phone.ping("abcdefgh", 16);
  EXPECT_FALSE(phone.read(300ms));
  phone.midi(4, 0x80, 0x3C, 0);
  EXPECT_EQ(serato.wait(2), (std::vector<B>{{0x90, 0x3C, 0x64}, {0x80, 0x3C, 0}}));
  phone.ping("abcdefgh", 17);
  EXPECT_EQ(phone.read(), "pabcdefgh");
}

TEST_F(BridgeE2E, SeratoFeedbackGoesTwiceToThePhone) {
  UdpPhone phone(TOKEN);
  ASSERT_TRUE(ready(phone));
  serato.send({0xB0, 0x10, 0x40});
  serato.send({0xC0, 0x05});
  auto got = phone.readFor(500ms);
  const std::string packet("M\x00\x01\xB0\x10\x40", 6);
  EXPECT_EQ(got, (std::vector<std::string>{packet, packet}));
}

TEST_F(BridgeE2E, LibraryNotesBecomeKnobMovesAndALogLine) {
  UdpPhone phone(TOKEN);
  ASSERT_TRUE(ready(phone));
  phone.midi(1, 0x9C, 0x3D, 0x7F);
  phone.midi(2, 0x9C, 0x3C, 0x7F);
  EXPECT_EQ(serato.wait(2), (std::vector<B>{{0xBC, 0x1A, 0x01}, {0xBC, 0x1A, 0x7F}}));
  run->pump(100ms);
  EXPECT_NE(out().find("LIBRARY: ▲▼ с телефона по Wi-Fi (нотой, 1 шт.)\n"), std::string::npos);
}

// An admitted phone's datagrams come to a socket of the port connected to it alone; the socket
// is closed with the phone's entry, and a new entry has a new one.
TEST_F(BridgeE2E, AnAdmittedPhoneHasASocketOfItsOwnWhileItsEntryLasts) {
  UdpPhone phone(TOKEN);
  ASSERT_TRUE(ready(phone));
  EXPECT_EQ(connectedTo(phone.localPort()), 1);
  run->send(JS::Object{{"allow", JS::Array{}}});
  for (int i = 0; i < 100 && connectedTo(phone.localPort()) != 0; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(connectedTo(phone.localPort()), 0);
  run->send(JS::Object{{"allow", JS::Array{JS::Array{"127.0.0.1", TOKEN}}}});
  ASSERT_TRUE(ready(phone));
  EXPECT_EQ(connectedTo(phone.localPort()), 1);
  phone.midi(1, 0x90, 0x3C, 0x64);
  EXPECT_EQ(serato.wait(1), (std::vector<B>{{0x90, 0x3C, 0x64}}));
}

TEST_F(BridgeE2E, CoreLinesPlayInOrderAndTheSequencerRuns) {
  run->send(JS::Object{{"midi", JS::Array{JS::Array{0xB1, 1, 1}, JS::Array{0xB1, 2, 2},
                                          JS::Array{0xB1, 3, 3}}},
                       {"gap", 0}});
  EXPECT_EQ(serato.wait(3), (std::vector<B>{{0xB1, 1, 1}, {0xB1, 2, 2}, {0xB1, 3, 3}}));
  run->send(JS::Object{{"run", false}});
  EXPECT_TRUE(run->waitFor([](const JS& m) { return m.text() == R"({"step":-1})"; }));
  // Track 2 on step 0 of a 1-step loop, at full volume.
  run->send(JS::Object{{"init", JS::Object{{"g", JS::Object{{"sample", 36}, {"sampleLevelCC", 40}}}}},
                       {"seq", JS::Object{{"tracks", JS::Array{JS::Array{}, JS::Array{},
                                                               JS::Array{JS::Object{{"on", true}}}}},
                                          {"lastStep", 1},
                                          {"volume", JS::Array{1, 1, 1}}}},
                       {"run", true}});
  EXPECT_TRUE(run->waitFor([](const JS& m) { return m.text() == R"({"step":0})"; }));
  auto got = serato.wait(6);
  ASSERT_GE(got.size(), 6u);
  EXPECT_EQ(got[3], (B{0xBC, 0x2A, 0x66}));
  EXPECT_EQ(got[4], (B{0x9C, 0x26, 0x7F}));
  EXPECT_EQ(got[5], (B{0x9C, 0x26, 0x00}));
  run->send(JS::Object{{"run", false}});
  EXPECT_TRUE(run->waitFor([](const JS& m) { return m.text() == R"({"step":-1})"; }, 2000ms,
                           run->mark()));
}

TEST_F(BridgeE2E, RuntimeCommandsOnTheChannelAreDropped) {
  // The runtime's own line first: were it handled, its message would play first.
  run->send(JS::Object{{"cmd", "NODE_HANDLE"}, {"midi", JS::Array{JS::Array{0xB1, 9, 9}}}});
  run->send(JS::Object{{"cmd", "node_handle"}, {"midi", JS::Array{JS::Array{0xB1, 1, 1}}}});
  EXPECT_EQ(serato.wait(1), (std::vector<B>{{0xB1, 1, 1}}));
  EXPECT_EQ(serato.wait(2, 300ms), (std::vector<B>{{0xB1, 1, 1}}));
}

TEST_F(BridgeE2E, SigtermAndTheEndOfTheChannelEachExitZero) {
  ::kill(run->pid(), SIGTERM);
  EXPECT_EQ(run->waitExit(5000ms), 0);
  run = std::make_unique<LinkRun>(PROGRAM, dir.path(), LinkRun::Env{}, dir.file("out"));
  UdpPhone phone(TOKEN);
  run->send(JS::Object{{"allow", JS::Array{JS::Array{"127.0.0.1", TOKEN}}}});
  ASSERT_TRUE(ready(phone));
  run->closeChannel();
  EXPECT_EQ(run->waitExit(5000ms), 0);
}

TEST_F(BridgeE2E, ATakenPortEndsTheBridgeWithStatusOne) {
  int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(47401);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The running Bridge holds 47400: a second one cannot take it.
  UdpPhone phone(TOKEN);
  ASSERT_TRUE(ready(phone));
  TempDir other;
  LinkRun second(PROGRAM, other.path(), LinkRun::Env{}, other.file("out"));
  EXPECT_EQ(second.waitExit(5000ms), 1);
  EXPECT_EQ(other.read("out").rfind("Wi-Fi мост UDP: ", 0), 0u) << other.read("out");
  ::close(fd);
}

}  // namespace
}  // namespace marovek::bridge::test
