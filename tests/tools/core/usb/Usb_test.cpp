// The cable link against fake phones on the test JACK server.
#include "tools/core/phone/Usb.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/Queue.h"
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

size_t count(const std::vector<MidiEndpoint>& list, const std::string& name) {
  return std::count_if(list.begin(), list.end(), [&](const auto& e) { return e.name == name; });
}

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
    ASSERT_TRUE(eventually([&] { return has(phone.midi->sources(), link.usb->portName); }));
    link.usb->connect();
    ASSERT_TRUE(link.usb->connected());
  }
  Link link;
  FakePhone phone{link.usb->portName};
};

TEST(Usb, FindsKeepsAndDropsThePhone) {
  Link link;
  const std::string name = link.usb->portName + " phone";
  FakePhone other(unique("usbtest other"));
  ASSERT_TRUE(other.midi) << "no JACK server";
  ASSERT_TRUE(eventually([&] { return has(other.midi->destinations(), unique("usbtest other")); }));

  // "usbtest other <pid>" does not contain "usbtest <pid>": no phone, nothing goes out.
  link.usb->connect();
  EXPECT_FALSE(link.usb->connected());
  link.usb->send(phoneMessage(8, 1));
  EXPECT_TRUE(link.lines.empty());

  auto phone = std::make_unique<FakePhone>(name);
  ASSERT_TRUE(eventually([&] { return has(phone->midi->sources(), name); }));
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
  ASSERT_TRUE(eventually([&] { return count(phone->midi->sources(), name) == 1; }));
  link.usb->connect();
  EXPECT_EQ(link.usb->source(), phone->src);
  EXPECT_EQ(link.connects, 2);
  EXPECT_EQ(link.lines.back(), CONNECTED + link.usb->portName + "»)");

  // Replaced by another matching phone in one tick: both lines, in order.
  auto second = std::make_unique<FakePhone>(name, unique("fake second"));
  phone.reset();
  ASSERT_TRUE(eventually([&] { return count(second->midi->destinations(), name) == 1; }));
  link.lines.clear();
  link.usb->connect();
  EXPECT_EQ(link.usb->destination(), second->dest);
  EXPECT_EQ(link.lines, (std::vector<std::string>{GONE, CONNECTED + link.usb->portName + "»)"}));
  EXPECT_EQ(link.connects, 3);

  // Unplugged: dropped, and sends stop.
  second.reset();
  ASSERT_TRUE(eventually([&] { return !has(other.midi->destinations(), name); }));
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
  int rooms = 0;
  link.usb->onRoom = [&] { ++rooms; };
  std::vector<Bytes> sent;
  size_t most = 0;
  while (sent.size() < 40 && most < Usb::LIST_WINDOW) {
    sent.push_back(phoneMessage(20000 + sent.size(), 0x07));
    link.usb->send(sent.back());
    most = std::max(most, link.usb->backlog());
  }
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
  const char* was = std::getenv("JACK_DEFAULT_SERVER");
  const std::string saved = was ? was : "";
  ::setenv("JACK_DEFAULT_SERVER", "marovek-no-such-server", 1);
  Link link;
  if (was)
    ::setenv("JACK_DEFAULT_SERVER", saved.c_str(), 1);
  else
    ::unsetenv("JACK_DEFAULT_SERVER");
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
