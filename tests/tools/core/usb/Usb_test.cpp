// The cable link against fake phones on the test JACK server.
#include "tools/core/phone/Usb.h"

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/Queue.h"
#include "tests/TestJack.h"
#include "tests/tools/core/usb/FakePhone.h"

namespace marovek {
namespace {

using namespace test;

const std::string CONNECTED = "телефон подключён (порт «";
const std::string GONE = "телефон отключился";

// A cable link looking for this process's own phones, with what it reports.
struct Link {
  explicit Link(const std::string& port = unique("usbtest")) : usb(Usb::make(port)) {
    usb->log = [this](std::string_view l) { lines.emplace_back(l); };
    usb->onConnect = [this] { ++connects; };
    usb->onSysex = [this](const Bytes& m) { messages.push_back(m); };
  }
  std::shared_ptr<Usb> usb;
  std::vector<std::string> lines;
  std::vector<Bytes> messages;
  int connects = 0;
};

Bytes phoneMessage(size_t n, uint8_t kind) {
  Bytes m{0x7D, 'K', 'Q', kind};
  while (m.size() < n) m.push_back(uint8_t(m.size() * 7 % 0x80));
  m.resize(n);
  return m;
}

// A link that has adopted its phone.
class UsbAdopted : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(phone.midi) << "no JACK server";
    // The link's own client hears of the phone's ports a moment after the phone's does on some
    // servers (PipeWire): its polls adopt the phone then.
    ASSERT_TRUE(eventually([&] {
      link.usb->connect();
      return link.usb->connected();
    }));
  }
  Link link;
  FakePhone phone{link.usb->portName};
};

TEST(Usb, FindsKeepsAndDropsThePhone) {
  Link link;
  const std::string name = link.usb->portName + " phone";
  // Each phone a client name of its own, as real ones have (PipeWire shows a second client of a
  // name under another name to everyone but itself).
  FakePhone other(unique("usbtest other"), unique("fake other"));
  ASSERT_TRUE(other.midi) << "no JACK server";
  // Each step waits until the link's own client lists what changed, which on some servers
  // (PipeWire) comes a moment after the phone's own client does.
  auto listed = [](MidiRef endpoint) { return !Usb::name(endpoint).empty(); };
  ASSERT_TRUE(eventually([&] { return listed(other.dest); }));

  // "usbtest other <pid>" does not contain "usbtest <pid>": no phone, nothing goes out.
  link.usb->connect();
  EXPECT_FALSE(link.usb->connected());
  link.usb->send(phoneMessage(8, 1));
  EXPECT_TRUE(link.lines.empty());

  auto phone = std::make_unique<FakePhone>(name);
  ASSERT_TRUE(eventually([&] { return listed(phone->src) && listed(phone->dest); }));
  link.usb->send(phoneMessage(8, 1));  // not adopted before the next poll: nothing goes out
  link.usb->connect();
  EXPECT_TRUE(link.usb->connected());
  link.usb->send(phoneMessage(9, 2));
  EXPECT_EQ(phone->wait(1), std::vector<Bytes>{framed(phoneMessage(9, 2))});
  EXPECT_EQ(link.usb->destination(), phone->dest);
  EXPECT_EQ(link.usb->source(), phone->src);
  EXPECT_EQ(Usb::name(phone->dest), name);
  EXPECT_EQ(link.lines, std::vector<std::string>{CONNECTED + link.usb->portName + "»)"});
  EXPECT_EQ(link.connects, 1);

  link.usb->connect();  // same pair: nothing changes
  EXPECT_EQ(link.lines.size(), 1u);
  EXPECT_EQ(link.connects, 1);

  // A new source alone is adopted again; the destination stays.
  // (Made before the old one goes, so that it is another JACK port.)
  const MidiRef oldSrc = phone->src;
  phone->src = phone->midi->virtualSource(name);
  phone->midi->dispose(oldSrc);
  ASSERT_TRUE(eventually([&] { return listed(phone->src) && !listed(oldSrc); }));
  link.usb->connect();
  EXPECT_EQ(link.usb->source(), phone->src);
  EXPECT_EQ(link.connects, 2);
  EXPECT_EQ(link.lines.back(), CONNECTED + link.usb->portName + "»)");

  // Replaced by another matching phone in one tick: both lines, in order.
  auto second = std::make_unique<FakePhone>(name, unique("fake second"));
  const MidiRef firstSrc = phone->src, firstDest = phone->dest;
  phone.reset();
  ASSERT_TRUE(eventually([&] {
    return listed(second->src) && listed(second->dest) && !listed(firstSrc) && !listed(firstDest);
  }));
  link.lines.clear();
  link.usb->connect();
  EXPECT_EQ(link.usb->destination(), second->dest);
  EXPECT_EQ(link.lines, (std::vector<std::string>{GONE, CONNECTED + link.usb->portName + "»)"}));
  EXPECT_EQ(link.connects, 3);

  // Unplugged: dropped, and sends stop.
  const MidiRef secondSrc = second->src, secondDest = second->dest;
  second.reset();
  ASSERT_TRUE(eventually([&] { return !listed(secondSrc) && !listed(secondDest); }));
  link.lines.clear();
  link.usb->connect();
  EXPECT_FALSE(link.usb->connected());
  EXPECT_EQ(link.lines, std::vector<std::string>{GONE});
  EXPECT_EQ(link.connects, 3);
}

TEST_F(UsbAdopted, MessagesReachThePhoneWhole) {
  const std::vector<Bytes> sent = {phoneMessage(4, 0x01), phoneMessage(400, 0x02),
                                   phoneMessage(7, 0x03)};
  for (const auto& m : sent) link.usb->send(m);
  auto got = phone.wait(sent.size());
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(got[i], framed(sent[i])) << i;

  // Three senders at once, as the phone output, the pad relay and the jog queue do: the packets
  // of two messages must never interleave.
  phone.forget();
  constexpr int EACH = 20;
  std::atomic<int> ready{0};
  std::vector<std::thread> senders;
  for (uint8_t t = 0; t < 3; ++t)
    senders.emplace_back([&, t] {
      ++ready;
      while (ready.load() < 3) std::this_thread::yield();
      for (int i = 0; i < EACH; ++i) link.usb->send(phoneMessage(1200 + 6 * i, 0x40 + t));
    });
  for (auto& s : senders) s.join();
  got = phone.wait(3 * EACH, 10000ms);
  ASSERT_EQ(got.size(), 3u * EACH);
  int perSender[3] = {};
  for (const auto& m : got) {
    ASSERT_GE(m.size(), 6u);
    const uint8_t t = m[4] - 0x40;
    ASSERT_LT(t, 3);
    EXPECT_EQ(m, framed(phoneMessage(1200 + 6 * perSender[t], m[4])));
    ++perSender[t];
  }
}

// Messages of a long list, of about 20 KiB each as 150 rows of the library come to, sent faster
// than the cable carries them (about one a cycle of the server): they reach the phone whole, what
// has not gone down the cable yet is the backlog, and onRoom tells once it is below the list's
// window.
TEST_F(UsbAdopted, ListMessagesGoWholeAndTheBacklogSaysWhenThereIsRoom) {
  TestJack server;
  ASSERT_TRUE(server.known()) << "the test's JACK server was not found";
  int rooms = 0;
  link.usb->onRoom = [&] { ++rooms; };
  std::vector<Bytes> sent;
  // The first on a running server, which makes the way to the phone; the rest while its cycles
  // stand still, so that the list is sent faster than the cable carries it however loaded the
  // machine (a sender that a loaded machine holds up sends slower than a cycle).
  sent.push_back(phoneMessage(20000, 0x07));
  link.usb->send(sent.back());
  ASSERT_TRUE(server.pause());
  size_t most = 0;
  while (sent.size() < 40 && most < Usb::LIST_WINDOW) {
    sent.push_back(phoneMessage(20000 + sent.size(), 0x07));
    link.usb->send(sent.back());
    most = std::max(most, link.usb->backlog());
  }
  server.resume();
  ASSERT_GE(most, Usb::LIST_WINDOW) << "the cable carried " << sent.size() << " messages as sent";
  ASSERT_TRUE(Queue::runMainUntil([&] { return rooms > 0; }, 10s));
  EXPECT_LT(link.usb->backlog(), Usb::LIST_WINDOW);
  Queue::runMainFor(100ms);
  EXPECT_EQ(rooms, 1);
  const auto got = phone.wait(sent.size(), 10000ms);
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(got[i], framed(sent[i])) << i;
  EXPECT_EQ(link.usb->backlog(), 0u);
  EXPECT_EQ(phone.midi->dropped(), 0u);
}

TEST_F(UsbAdopted, PhoneMessagesAreHandedOnOnTheMainQueue) {
  const Bytes big = phoneMessage(1000, 0x23);  // many packets, more than one 64-word slice
  const Bytes small = phoneMessage(4, 0x24);
  phone.play(framed(big));
  phone.play({0x90, 0x3C, 0x64});           // a note between them is skipped
  phone.play(framed({0x7D, 'K', 'X', 1}));  // not a phone message
  phone.play(framed({0x7D, 'K', 'Q'}));     // too short
  phone.play(framed(small));
  ASSERT_TRUE(Queue::runMainUntil([&] { return link.messages.size() >= 2; }, 5s));
  Queue::runMainFor(100ms);
  EXPECT_EQ(link.messages, (std::vector<Bytes>{big, small}));
}

// A message the MIDI path cannot carry (no library list, too long for one SysEx) is not lost in
// silence: it is counted and logged, and the messages around it go on.
TEST_F(UsbAdopted, AMessageTheCableRefusesIsCountedAndLogged) {
  const Bytes tooLong = phoneMessage(Usb::MAX_MESSAGE + 1, 0x01);
  link.lines.clear();  // the adoption's
  link.usb->send(phoneMessage(8, 0x02));
  link.usb->send(tooLong);
  link.usb->send(tooLong);
  link.usb->send(phoneMessage(9, 0x03));
  EXPECT_EQ(phone.wait(2),
            (std::vector<Bytes>{framed(phoneMessage(8, 0x02)), framed(phoneMessage(9, 0x03))}));
  EXPECT_EQ(link.usb->refused(), 2u);
  // Logged once within REFUSAL_LOG, with its size and the count so far.
  EXPECT_EQ(link.lines, (std::vector<std::string>{"кабель: сообщение телефону не ушло (" +
                                                  std::to_string(tooLong.size()) +
                                                  " байт), всего не ушло: 1"}));
  // The longest message the cable takes as one still goes.
  phone.forget();
  link.usb->send(phoneMessage(Usb::MAX_MESSAGE, 0x04));
  EXPECT_EQ(phone.wait(1, 10000ms),
            std::vector<Bytes>{framed(phoneMessage(Usb::MAX_MESSAGE, 0x04))});
  EXPECT_EQ(link.usb->refused(), 2u);
}

// The connections between the link and the phone removed from outside, as a patchbay does, with
// no port coming or going: both are made again by themselves, and the next message in each
// direction arrives.
TEST_F(UsbAdopted, ConnectionsRemovedFromOutsideAreMadeAgain) {
  // A client like the link's, made before the link's first message: it gets the note of the
  // port made for that message, after the link's client (JACK tells its clients in the order
  // they came), and takes it in the same way, its change handler running once it has.
  std::atomic<int> notes{0};
  const auto witness = MidiClient::create(unique("witness"), [&] { ++notes; });
  ASSERT_TRUE(witness);
  link.usb->send(phoneMessage(8, 0x01));
  ASSERT_EQ(phone.wait(1).size(), 1u);
  phone.forget();
  // Every port note has been taken in: none is left that would make cut connections again by
  // itself, so only the link's noticing the cut can.
  ASSERT_TRUE(eventually([&] { return notes.load() > 0; })) << "no note of the link's port";
  jack_status_t status;
  jack_client_t* patchbay =
      jack_client_open(unique("patchbay").c_str(), JackNoStartServer, &status);
  ASSERT_TRUE(patchbay);
  // Every connection of the phone's two ports.
  const std::string client = phone.midi->name();
  auto connections = [&] {
    std::vector<std::pair<std::string, std::string>> out;  // output port, input port
    const char** ports = jack_get_ports(patchbay, (client + ":").c_str(), nullptr, 0);
    for (size_t i = 0; ports && ports[i]; ++i) {
      jack_port_t* p = jack_port_by_name(patchbay, ports[i]);
      const char** peers = jack_port_get_all_connections(patchbay, p);
      const bool output = jack_port_flags(p) & JackPortIsOutput;
      for (size_t k = 0; peers && peers[k]; ++k)
        out.emplace_back(output ? ports[i] : peers[k], output ? peers[k] : ports[i]);
      jack_free(peers);
    }
    jack_free(ports);
    return out;
  };
  // The link's way to the phone and back, as other clients see it.
  ASSERT_TRUE(eventually([&] { return connections().size() == 2; })) << connections().size();
  const auto before = connections();
  for (const auto& [from, to] : before)
    EXPECT_EQ(jack_disconnect(patchbay, from.c_str(), to.c_str()), 0);
  // Made again at once, before anything is sent.
  EXPECT_TRUE(eventually([&] { return connections() == before; }));
  jack_client_close(patchbay);

  const Bytes out = phoneMessage(10, 0x05), in = phoneMessage(12, 0x24);
  link.usb->send(out);
  EXPECT_EQ(phone.wait(1), std::vector<Bytes>{framed(out)});
  phone.play(framed(in));
  ASSERT_TRUE(Queue::runMainUntil([&] { return !link.messages.empty(); }, 5s));
  EXPECT_EQ(link.messages, std::vector<Bytes>{in});
}

// Opened off the main queue: nothing is found until the client is taken on the main queue, then
// the phone already there is adopted at once and onOpen runs.
TEST(Usb, OpeningTakesTheClientOnTheMainQueueAndAdoptsThePhone) {
  const std::string port = unique("usbopen");
  FakePhone phone(port);
  ASSERT_TRUE(phone.midi) << "no JACK server";
  ASSERT_TRUE(eventually([&] { return has(phone.midi->sources(), port); }));
  int opened = 0;
  auto usb = Usb::opening([&] { ++opened; }, port);
  std::vector<std::string> lines;
  usb->log = [&](std::string_view l) { lines.emplace_back(l); };
  usb->start();  // its first look finds no client yet
  EXPECT_FALSE(usb->connected());
  ASSERT_TRUE(Queue::runMainUntil([&] { return opened > 0; }, 30s));
  EXPECT_EQ(opened, 1);
  EXPECT_TRUE(usb->connected());
  EXPECT_EQ(lines, std::vector<std::string>{CONNECTED + port + "»)"});
  usb->send(phoneMessage(8, 0x01));
  EXPECT_EQ(phone.wait(1), std::vector<Bytes>{framed(phoneMessage(8, 0x01))});

  // One that goes before its client came takes nothing, and nothing is called.
  int late = 0;
  auto gone = Usb::opening([&] { ++late; }, port);
  std::weak_ptr<Usb> weak = gone;
  gone.reset();
  Queue::runMainFor(2s);
  EXPECT_EQ(late, 0);
  EXPECT_TRUE(weak.expired());
}

// A server that goes and comes back, however soon: the phone goes with it and is taken again
// once it is back (onConnect again, so that the core sends it everything anew, as it missed what
// went meanwhile), without waiting for the poll to fall into the gap; then messages go both ways.
TEST(Usb, APhoneWhoseServerWentAndCameBackIsTakenAgain) {
  TestJack server;
  ASSERT_TRUE(server.known()) << "the test's JACK server was not found";
  const std::string port = unique("usbback");
  FakePhone phone(port);
  ASSERT_TRUE(phone.midi) << "no JACK server";
  ASSERT_TRUE(eventually([&] { return has(phone.midi->sources(), port); }));
  Link link(port);
  link.usb->start();  // its first look adopts the phone
  ASSERT_TRUE(Queue::runMainUntil([&] { return link.connects == 1; }, 10s));
  ASSERT_TRUE(stopWhileServing(server, *phone.midi));
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(Queue::runMainUntil([&] { return link.connects == 2; }, 20s)) << link.lines.size();
  const std::string connected = CONNECTED + port + "»)";
  EXPECT_EQ(link.lines, (std::vector<std::string>{connected, GONE, connected}));
  // The phone's own client is back once all its ports are: its endpoints show a moment before.
  ASSERT_TRUE(Queue::runMainUntil([&] { return phone.midi->online(); }, 20s));
  link.usb->send(phoneMessage(8, 0x01));
  EXPECT_EQ(phone.wait(1), std::vector<Bytes>{framed(phoneMessage(8, 0x01))});
  const Bytes command = phoneMessage(6, 0x05);
  ASSERT_TRUE(phone.play(framed(command)));
  EXPECT_TRUE(Queue::runMainUntil([&] { return !link.messages.empty(); }, 5s));
  EXPECT_EQ(link.messages, std::vector<Bytes>{command});
}

// The port name the core looks for by default.
TEST(Usb, PortNameFromTheEnvironment) {
  struct Case {
    const char* env;  // nullptr: unset
    std::string name;
  } cases[] = {{nullptr, "iPhone"}, {"", ""}, {"iPad", "iPad"}};
  for (const auto& c : cases) {
    if (c.env)
      ::setenv("PHONE_PORT", c.env, 1);
    else
      ::unsetenv("PHONE_PORT");
    EXPECT_EQ(Usb::defaultPortName(), c.name) << (c.env ? c.env : "(unset)");
  }
  ::unsetenv("PHONE_PORT");
}

// Without a MIDI server the link exists but never finds a phone and sends nothing.
TEST(Usb, WithoutServerNothingHappens) {
  TestJack::NoServer none;
  Link link;
  none.end();
  link.usb->start();
  Queue::runMainFor(50ms);
  link.usb->connect();
  link.usb->send(phoneMessage(10, 1));
  EXPECT_FALSE(link.usb->connected());
  EXPECT_TRUE(link.lines.empty());
  EXPECT_EQ(Usb::name(1), "");
}

}  // namespace
}  // namespace marovek
