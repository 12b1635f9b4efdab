/*
 * Checks how SeratoClient turns a stream of status messages into settled reports about the track
 * on each deck, and which peers and sessions it accepts. The Slots tests feed messages straight
 * into status() and move a virtual clock, so the 50 ms settling time can be checked to the
 * millisecond without sockets. The middle tests cover the typed argument readers and the rule for
 * what counts as this machine's own address. The Live tests start the client for real and connect
 * FakeSerato peers, so they wait for conditions instead of moving a clock.
 */
#include "tools/core/serato/SeratoClient.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "platform/VirtualClock.h"
#include "tests/peers/fake_serato/FakeSerato.h"

namespace marovek {
namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;
using test::FakeSerato;

// One recorded onDeckChange call. An empty track means the deck was ejected.
struct Change {
  // Counted from 1, while the deck number in a message counts from 0: deck 0 is slot 1.
  int slot;
  std::optional<Track> track;
  double at;  // virtual ms since the test began
};

class Slots : public ::testing::Test {
 protected:
  // The client is not started, so these tests depend on neither ports nor a key.
  void SetUp() override {
    t0 = clock.rawMs();
    client->onDeckChange = [this](int slot, const std::optional<Track>& t) {
      changes.push_back({slot, t, clock.rawMs() - t0});
    };
  }
  // Builds a song message from the zero-based deck and the value. An empty value leaves the deck
  // as the sole argument, which is how the tests express a field without content.
  void song(const char* field, int deck, std::vector<OSCArg> value) {
    std::vector<OSCArg> args = {int32_t{deck}};
    for (auto& v : value) args.push_back(std::move(v));
    client->status(OSCMessage("/Status/Deck/Song/"s + field, std::move(args)));
  }
  double now() const { return clock.rawMs() - t0; }

  // Declared before client, so it is constructed first and destroyed last, and the client does not
  // outlive it.
  VirtualClock clock;
  double t0 = 0;
  std::shared_ptr<SeratoClient> client = std::make_shared<SeratoClient>("tarnwick-helper", false);
  std::vector<Change> changes;
};

Track full(std::string title) { return Track{std::move(title), "Artist"s, "/music/a.mp3"s, true}; }

TEST_F(Slots, FourFieldsGiveOneChangeAfterTheLast) {
  song("Title", 0, {"Song"s});
  clock.advance(10ms);
  song("Artist", 0, {"Artist"s});
  clock.advance(10ms);
  song("Filepath", 0, {"/music/a.mp3"s});
  clock.advance(10ms);
  song("Valid", 0, {int32_t{1}});
  // Each new value restarts the 50 ms wait. The last field came at 30 ms, so the report is due at
  // 80; this step stops at 79.
  clock.advance(49ms);
  EXPECT_TRUE(changes.empty());
  clock.advance(1ms);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].slot, 1);
  EXPECT_EQ(changes[0].track, full("Song"));
  EXPECT_DOUBLE_EQ(changes[0].at, 80);
  clock.advance(500ms);
  EXPECT_EQ(changes.size(), 1u);
}

TEST_F(Slots, RepeatedValueKeepsTheFirstDeadline) {
  song("Title", 0, {"A"s});
  clock.advance(30ms);
  song("Title", 0, {"A"s});
  // The repeat at 30 ms brings nothing new and leaves the deadline at 50 ms; restarting the wait
  // would have moved it to 80.
  clock.advance(20ms);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_DOUBLE_EQ(changes[0].at, 50);
  // Nothing pending and nothing new: no report.
  song("Title", 0, {"A"s});
  clock.advance(100ms);
  EXPECT_EQ(changes.size(), 1u);
}

TEST_F(Slots, ChangeAndChangeBackIsNotReported) {
  song("Title", 1, {"A"s});
  clock.advance(60ms);
  ASSERT_EQ(changes.size(), 1u);
  // The track goes to B and back to A within one wait, so when it ends the state equals the last
  // report and there is nothing to tell.
  song("Title", 1, {"B"s});
  clock.advance(20ms);
  song("Title", 1, {"A"s});
  clock.advance(100ms);
  EXPECT_EQ(changes.size(), 1u);
}

TEST_F(Slots, MissingTextIsEmptyNotAbsent) {
  song("Title", 0, {});
  song("Artist", 0, {int32_t{3}});
  clock.advance(50ms);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].track->title, "");
  EXPECT_EQ(changes[0].track->artist, "");
  // The path was not sent at all, so it stays absent, unlike the two fields that arrived without
  // usable text.
  EXPECT_FALSE(changes[0].track->filePath);
}

TEST_F(Slots, ValidValues) {
  struct Case {
    std::vector<OSCArg> arg;
    std::optional<bool> valid;
    bool ejects;
  };
  // A number counts as true from 0.5 upwards, and NaN counts as false. Text or a missing argument
  // says nothing about validity, so the flag stays unset and the track is not ejected.
  const Case cases[] = {
      {{int32_t{1}}, true, false},   {{0.5f}, true, false},     {{int32_t{0}}, false, true},
      {{0.0f}, false, true},         {{0.49f}, false, true},    {{std::nanf("")}, false, true},
      {{"1"s}, std::nullopt, false}, {{}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    changes.clear();
    // Forgets the previous case's track; otherwise the same title would not be reported again and
    // the count below would be wrong.
    client->stop();
    song("Title", 2, {"T"s});
    clock.advance(50ms);  // reported
    ASSERT_EQ(changes.size(), 1u);
    // Serves both branches: an eject must cancel this pending report, and without an eject it
    // causes the second report that carries the flag.
    song("Artist", 2, {"Changed"s});  // pending
    song("Valid", 2, c.arg);
    if (c.ejects) {
      // At once, without the pending report, and nothing after it.
      ASSERT_EQ(changes.size(), 2u);
      EXPECT_EQ(changes[1].slot, 3);
      EXPECT_FALSE(changes[1].track);
      // Equal times prove that the eject did not wait for the settling period.
      EXPECT_DOUBLE_EQ(changes[1].at, changes[0].at);
      clock.advance(100ms);
      EXPECT_EQ(changes.size(), 2u);
    } else {
      clock.advance(50ms);
      ASSERT_EQ(changes.size(), 2u);
      EXPECT_EQ(changes[1].track->valid, c.valid);
    }
  }
}

TEST_F(Slots, EjectOfUnreportedTrackIsSilent) {
  song("Title", 0, {"A"s});
  song("Valid", 0, {int32_t{0}});
  clock.advance(100ms);
  EXPECT_TRUE(changes.empty());
  // The tracks are indexed by slot number, so deck 0 is found at 1.
  EXPECT_FALSE(client->tracks[1]);
}

TEST_F(Slots, DeckArguments) {
  struct Case {
    OSCArg deck;
    int slot;  // 0: no slot
  };
  // Deck n goes to slot n + 1, except that deck 4 shares slot 4 with deck 3. Floats are rounded
  // half away from zero first: 1.5 becomes deck 2 and so slot 3, while -0.5 becomes -1 and has no
  // slot.
  const Case cases[] = {
      {int32_t{0}, 1}, {int32_t{3}, 4}, {int32_t{4}, 4},    {int32_t{5}, 0}, {int32_t{-1}, 0},
      {1.5f, 3},       {-0.5f, 0},      {std::nanf(""), 0}, {"1"s, 0},
  };
  for (const auto& c : cases) {
    changes.clear();
    client->stop();
    client->status(OSCMessage("/Status/Deck/Song/Title", {c.deck, "X"s}));
    clock.advance(50ms);
    if (c.slot == 0) {
      EXPECT_TRUE(changes.empty());
    } else {
      ASSERT_EQ(changes.size(), 1u);
      EXPECT_EQ(changes[0].slot, c.slot);
    }
  }
  changes.clear();
  client->status(OSCMessage("/Status/Video/Mixer/Crossfader", {int32_t{0}, "X"s}));
  client->status(OSCMessage("/Status/Deck/Song/Title"));
  clock.advance(50ms);
  EXPECT_TRUE(changes.empty());
}

TEST_F(Slots, CoreSeesStatusBeforeTheSlot) {
  std::vector<std::string> seen;
  // Looks at the slot from inside the callback. The clock does not move in this test, so " after"
  // also shows that the track is stored at once and just its report is delayed.
  client->onStatus = [&](const OSCMessage& m) {
    seen.push_back(m.address + (client->tracks[1] ? " after" : " before"));
  };
  client->status(OSCMessage("/Status/Deck/Song/Title", {int32_t{0}, "A"s}));
  client->status(OSCMessage("/Status/Deck/Playhead", {int32_t{0}, 1.0f}));
  EXPECT_EQ(seen, (std::vector<std::string>{"/Status/Deck/Song/Title before",
                                            "/Status/Deck/Playhead after"}));
}

TEST_F(Slots, StopForgetsSoLoadedDecksAreReportedAgain) {
  song("Title", 0, {"A"s});
  clock.advance(30ms);
  client->stop();  // the pending report is dropped
  clock.advance(100ms);
  EXPECT_TRUE(changes.empty());
  song("Title", 0, {"A"s});
  clock.advance(50ms);
  ASSERT_EQ(changes.size(), 1u);
  // Stopping also drops the memory of what was reported, so the same title counts as new
  // afterwards.
  client->stop();
  song("Title", 0, {"A"s});
  clock.advance(50ms);
  EXPECT_EQ(changes.size(), 2u);
}

TEST(ArgumentReaders, ByType) {
  // The checks below refer to these arguments by position, so a new value belongs at the end.
  const OSCMessage m("/x", {int32_t{-7}, 2.5f, -2.5f, "t"s, OSCBlob{"b"}, 0.49f, std::nanf(""),
                            std::numeric_limits<float>::infinity(), 1e19f, -9.2233720e18f});
  EXPECT_EQ(intArg(m, 0), -7);
  // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3.
  EXPECT_EQ(intArg(m, 1), 3);
  EXPECT_EQ(intArg(m, 2), -3);
  EXPECT_EQ(intArg(m, 3), std::nullopt);
  EXPECT_EQ(intArg(m, 4), std::nullopt);
  EXPECT_EQ(intArg(m, 6), std::nullopt);
  EXPECT_EQ(intArg(m, 7), std::nullopt);
  EXPECT_EQ(intArg(m, 8), std::nullopt);  // beyond 64 bits
  // As a float this literal is exactly -2^63, the lowest 64-bit value, so it must still be
  // accepted.
  EXPECT_EQ(intArg(m, 9), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(intArg(m, 99), std::nullopt);
  EXPECT_EQ(strArg(m, 3), "t");
  EXPECT_EQ(strArg(m, 0), std::nullopt);
  EXPECT_EQ(strArg(m, 4), std::nullopt);
  EXPECT_EQ(floatArg(m, 0), -7.0);
  EXPECT_EQ(floatArg(m, 1), 2.5);
  EXPECT_EQ(floatArg(m, 3), std::nullopt);
  // The test is "at least 0.5", not "non-zero", so -7 is false.
  EXPECT_EQ(boolArg(m, 0), false);
  EXPECT_EQ(boolArg(m, 1), true);
  EXPECT_EQ(boolArg(m, 5), false);
  EXPECT_EQ(boolArg(m, 6), false);
  EXPECT_EQ(boolArg(m, 3), std::nullopt);
  EXPECT_EQ(boolArg(OSCMessage("/x", {int32_t{1}}), 0), true);
}

// Stands in for the machine's own address list, so the decisions do not depend on the host running
// the test.
std::optional<std::vector<NetAddress>> fakeList() {
  std::vector<NetAddress> v;
  for (const char* a : {"192.0.2.2", "fe80::1%1", "fd00::2"}) v.push_back(*NetAddress::parse(a, 0));
  return v;
}

TEST(LocalAddress, Decisions) {
  struct Case {
    const char* address;
    bool local;
  };
  // The whole 127.x.x.x range is local without being listed, and an IPv4 address in its
  // IPv6-mapped form is treated like the plain one. The link-local address matches although its
  // zone is written differently from the list. Text that is no address gives false.
  const Case cases[] = {
      {"127.0.0.1", true},   {"::ffff:127.0.0.1", true},
      {"::1", true},         {"127.0.0.2", true},
      {"127.255.0.9", true}, {"fe80::1%lo0", true},
      {"192.0.2.2", true},   {"::ffff:192.0.2.2", true},
      {"fd00::2", true},     {"192.0.2.9", false},
      {"10.0.0.1", false},   {"fd00::3", false},
      {"128.0.0.1", false},  {"", false},
      {"%", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLocalAddress(c.address, fakeList), c.local) << c.address;
  // Without a listing only loopback counts.
  auto none = [] { return std::optional<std::vector<NetAddress>>(); };
  EXPECT_TRUE(isLocalAddress("127.0.0.1", none));
  EXPECT_FALSE(isLocalAddress("192.0.2.2", none));
  // Every address the machine really has is its own.
  const auto own = NetAddress::interfaces();
  ASSERT_TRUE(own);
  for (const auto& a : *own) EXPECT_TRUE(isLocalAddress(a.host())) << a.host();
}

TEST(Admission, ForeignPeersLoggedOnceAndCapped) {
  auto client = std::make_shared<SeratoClient>("tarnwick-helper", false);
  std::vector<std::string> logs;
  client->log = [&](std::string_view l) { logs.emplace_back(l); };
  client->interfaces = fakeList;
  // Every attempt is refused, but the address is remembered, so just the first one is logged.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(client->admit("192.0.2.9"));
  EXPECT_TRUE(client->admit("192.0.2.2"));
  EXPECT_EQ(logs, (std::vector<std::string>{
                      "чужой Serato (192.0.2.9) — не принимаю, работаю только с этим Mac"}));
  for (int i = 0; i < 1000; ++i)
    EXPECT_FALSE(client->admit("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250)));
  EXPECT_EQ(client->foreign.size(), SeratoClient::FOREIGN_MAX);
  EXPECT_EQ(logs.size(), SeratoClient::FOREIGN_MAX);
}

class Live : public ::testing::Test {
 protected:
  void SetUp() override {
    client->server->secret = FakeSerato::testKey();
    client->log = [this](std::string_view l) { logs.emplace_back(l); };
    client->onPaired = [this] { events.push_back("paired"); };
    client->onDisconnected = [this] { events.push_back("disconnected"); };
    client->onSubscribe = [this](RemoteSession&) { events.push_back("subscribe"); };
    client->start();
  }
  // The callbacks write to lists that are destroyed before client, so the sessions must be closed
  // here.
  void TearDown() override { client->stop(); }

  std::shared_ptr<SeratoClient> client = std::make_shared<SeratoClient>("tarnwick-helper", false);
  std::vector<std::string> logs, events;
};

TEST_F(Live, OlderSessionClosingLeavesTheNewerPaired) {
  FakeSerato a, b;
  ASSERT_TRUE(a.connect(client->port()));
  ASSERT_TRUE(a.handshake());
  ASSERT_TRUE(b.connect(client->port()));
  ASSERT_TRUE(b.handshake());
  ASSERT_TRUE(client->paired);
  // The most recently paired session becomes the current one; b connected second and stands at
  // index 1.
  EXPECT_EQ(client->session, client->server->sessions.at(1));
  a.disconnect();
  // Waits through b, since a has just been disconnected.
  ASSERT_TRUE(b.waitFor([&] { return client->server->sessions.size() == 1; }));
  EXPECT_TRUE(client->paired);
  b.disconnect();
  ASSERT_TRUE(a.waitFor([&] { return client->server->sessions.empty(); }));
  EXPECT_FALSE(client->paired);
  // Each closing session is reported, even the first one, after which the client is still paired.
  // A listener must look at paired to learn whether a connection remains.
  EXPECT_EQ(events, (std::vector<std::string>{"subscribe", "paired", "subscribe", "paired",
                                              "disconnected", "disconnected"}));
}

TEST_F(Live, StatusReachesTheCoreAndTheSlots) {
  std::vector<std::string> statuses;
  std::vector<int> slots;
  client->onStatus = [&](const OSCMessage& m) { statuses.push_back(m.address); };
  client->onDeckChange = [&](int slot, const std::optional<Track>&) { slots.push_back(slot); };
  FakeSerato a;
  ASSERT_TRUE(a.connect(client->port()));
  ASSERT_TRUE(a.handshake());
  EXPECT_EQ(client->session, client->server->sessions.at(0));
  a.send(OSCMessage("/Status/Deck/Song/Title", {int32_t{2}, "T"s}));
  a.send(OSCMessage("/Status/Deck/Playhead", {int32_t{2}, 1.0f}));
  // The slot settles 50 ms after the song field; on a loaded machine the playhead may be read
  // only after that, so wait for both.
  ASSERT_TRUE(a.waitFor([&] { return !slots.empty() && statuses.size() >= 2; }));
  // Statuses arrive in the order sent, whether or not they concern a slot.
  EXPECT_EQ(statuses,
            (std::vector<std::string>{"/Status/Deck/Song/Title", "/Status/Deck/Playhead"}));
  EXPECT_EQ(slots, (std::vector<int>{3}));
  // Sends from the core go out through the recorded session.
  client->session->send(OSCMessage("/Register/Status/ACI/x", {int32_t{0}, int32_t{0}, int32_t{0}}));
  EXPECT_TRUE(a.waitFor([&] { return a.indexOf("/Register/Status/ACI/x").has_value(); }));
}

TEST_F(Live, StreamErrorIsLoggedAndDisconnects) {
  FakeSerato a;
  ASSERT_TRUE(a.connect(client->port()));
  // Pairing works without a preceding authorisation, and it is what sets the paired flag here.
  ASSERT_TRUE(a.pair());
  // The sentinel completes the packet, so it reaches the decoder, which then finds no zero byte to
  // end the address.
  a.sendRaw("no zero byte" + std::string(OSC::sentinel()));
  ASSERT_TRUE(a.waitForEnd());
  ASSERT_TRUE(a.waitFor([&] { return !client->paired; }));
  EXPECT_EQ(
      logs,
      (std::vector<std::string>{"ошибка: Malformed(why: \"OSC string not null-terminated\")"}));
  EXPECT_EQ(events.back(), "disconnected");
}

TEST_F(Live, PeerFromAnotherAddressIsRefused) {
  // A real connection from an address this machine has, with the admission told that the
  // machine has no such address: the path a peer elsewhere on the network takes.
  const InterfaceList none = [] {
    return std::optional<std::vector<NetAddress>>(std::vector<NetAddress>{});
  };
  std::string other;
  const auto own = NetAddress::interfaces();
  // With an empty interface list just loopback counts as local, so this condition selects an IPv4
  // address outside 127.x.x.x. If there are several, the last one is used.
  for (const auto& a : own.value_or(std::vector<NetAddress>{}))
    if (a.family() == AF_INET && !isLocalAddress(a.host(), none)) other = a.host();
  if (other.empty()) GTEST_SKIP() << "no non-loopback IPv4 address here";
  client->interfaces = none;
  for (int i = 0; i < 3; ++i) {
    FakeSerato f;
    ASSERT_TRUE(f.connect(client->port(), other, other));
    // A pairing request that would normally be answered; the stream must end without any reply to
    // it.
    f.send(OSCMessage("/StreamMgmt/Pairing/Pair", {"x"s, "y"s}));
    ASSERT_TRUE(f.waitForEnd());
    EXPECT_TRUE(f.received.empty());
  }
  EXPECT_TRUE(client->server->sessions.empty());
  EXPECT_FALSE(client->paired);
  // Three refused connections from one address leave a single log line.
  EXPECT_EQ(logs, (std::vector<std::string>{"чужой Serato (" + other +
                                            ") — не принимаю, работаю только с этим Mac"}));
  // The same machine through loopback is still welcome.
  FakeSerato local;
  // The interface list is still empty at this point, so this peer is admitted by the loopback rule
  // alone.
  ASSERT_TRUE(local.connect(client->port()));
  EXPECT_TRUE(local.handshake());
}

}  // namespace
}  // namespace marovek
