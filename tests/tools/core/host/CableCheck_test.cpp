// The cable check: an iPhone on the USB bus that is not a MIDI device gets the app's "idam" on
// the key port, at most three times and 15 s apart, until it becomes a MIDI device or leaves.
// Its own network (the key port is fixed) and JACK server (the phone as a MIDI device).
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/NetAddress.h"
#include "platform/Socket.h"
#include "tests/tools/core/host/HostFixture.h"
#include "tests/tools/core/usb/FakePhone.h"
#include "tools/core/phone/Usb.h"

namespace marovek::test {
namespace {

using namespace std::chrono_literals;

class Cable : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    bus = home + "/sys";
    iphone(true);
    fd = Socket::udp(AF_INET);
    ASSERT_GE(fd, 0);
    auto at = NetAddress::parse("127.0.0.1", 47402);
    ASSERT_EQ(::bind(fd, at->sa(), at->size()), 0) << "the key port is the test's own";
    Socket::setNonBlocking(fd, true);
    core->usbRoot = bus;
    core->startCableCheck();
  }
  void TearDown() override { ::close(fd); }

  void iphone(bool on) {
    std::error_code ec;
    fs::remove_all(bus, ec);
    fs::create_directories(bus + "/1-1");
    spit(bus + "/1-1/product", on ? "iPhone\n" : "iPhone 15\n");
    spit(bus + "/1-1/idVendor", "05ac\n");
    spit(bus + "/1-1/idProduct", "12a8\n");
  }
  // Datagrams that arrived since the last call.
  std::vector<std::string> keys() {
    Queue::runMainFor(20ms);
    std::vector<std::string> out;
    char buf[256];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
      out.emplace_back(buf, static_cast<size_t>(n));
    return out;
  }
  std::string tryLine(int n) {
    return "iPhone по кабелю без MIDI — включаю в «Настройке Audio-MIDI» (попытка " +
           std::to_string(n) + ")";
  }
  bool cable() { return *(*get("GET", "/status")["iphone"])["cable"] == JS(true); }

  std::string bus;
  int fd = -1;
};

using Keys = std::vector<std::string>;

TEST_F(Cable, ThreeTriesFifteenSecondsApart) {
  EXPECT_FALSE(cable());
  advance(4s);
  EXPECT_EQ(keys(), Keys{"idam"});
  EXPECT_EQ(count(tryLine(1)), 1u);
  EXPECT_TRUE(cable());
  advance(12s);  // 16 s: 12 s after the first try
  EXPECT_EQ(keys(), Keys{});
  advance(4s);  // 20 s
  EXPECT_EQ(keys(), Keys{"idam"});
  EXPECT_EQ(count(tryLine(2)), 1u);
  advance(16s);  // 36 s
  EXPECT_EQ(keys(), Keys{"idam"});
  EXPECT_EQ(count(tryLine(3)), 1u);
  advance(60s);
  EXPECT_EQ(keys(), Keys{});

  // Leaving the bus starts the count again.
  iphone(false);
  advance(4s);
  EXPECT_FALSE(cable());
  iphone(true);
  advance(4s);
  EXPECT_EQ(keys(), Keys{"idam"});
  EXPECT_EQ(count(tryLine(1)), 2u);
}

TEST_F(Cable, APhoneThatIsAMidiDeviceResetsTheCount) {
  advance(4s);
  EXPECT_EQ(keys(), Keys{"idam"});
  advance(16s);
  EXPECT_EQ(keys(), Keys{"idam"});  // two tries made

  const std::string name = unique("cable phone");
  core->usb = Usb::make(name);
  auto phone = std::make_unique<FakePhone>(name);
  ASSERT_TRUE(phone->midi) << "no JACK server";
  ASSERT_TRUE(Queue::runMainUntil(
      [&] {
        core->usb->connect();
        return core->usb->connected();
      },
      5s));
  iphone(false);  // no bus reading is needed while it is a MIDI device
  advance(20s);
  EXPECT_EQ(keys(), Keys{});
  EXPECT_TRUE(cable());

  // Unplugged as a MIDI device but still on the cable: from try 1 again.
  phone.reset();
  ASSERT_TRUE(Queue::runMainUntil(
      [&] {
        core->usb->connect();
        return !core->usb->connected();
      },
      5s));
  iphone(true);
  advance(4s);
  EXPECT_EQ(keys(), Keys{"idam"});
  EXPECT_EQ(count(tryLine(1)), 2u);
}

}  // namespace
}  // namespace marovek::test
