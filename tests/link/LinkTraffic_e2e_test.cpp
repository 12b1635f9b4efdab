// The built Link's traffic: frames from phones, connections per address, standby, what reaches
// the core, the core's lines to phones, and the ends of the program.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "shared/Base64.h"
#include "tests/link/LinkFixture.h"

namespace marovek::test {
namespace {

using Traffic = LinkTest;

std::string cmdOf(const JS& m) { return m["cmd"] ? jsStr(m["cmd"]) : std::string(); }

TEST_F(Traffic, FramesAreCutWhateverTheSegments) {
  start();
  LinkPhone p = phone();
  admitNew(p, "dev-1");
  const std::string one = LinkPhone::message(0x20, "one"), two = LinkPhone::message(0x21, "two");

  // Two frames in one segment, in order.
  size_t mark = run->mark();
  ASSERT_TRUE(p.sendRaw(LinkPhone::frame(one) + LinkPhone::frame(two)));
  auto first = run->waitKey("cmd", 5s, mark);
  ASSERT_TRUE(first);
  EXPECT_EQ(cmdOf(*first), Base64::encode(one));
  EXPECT_EQ(jsStr((*first)["from"]), "dev-1");
  ASSERT_TRUE(
      run->waitUntil([&] { return run->count([](const JS& m) { return m["cmd"]; }, mark) == 2; }));
  EXPECT_EQ(cmdOf(run->messages().back()), Base64::encode(two));

  // A frame split over segments is handled once, when complete.
  mark = run->mark();
  std::string f = LinkPhone::frame(two);
  for (char c : f) {
    ASSERT_TRUE(p.sendRaw(std::string(1, c)));
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(run->waitKey("cmd", 5s, mark));
  run->pump(200ms);
  EXPECT_EQ(run->count([](const JS& m) { return m["cmd"] != nullptr; }, mark), 1u);

  // The largest body passes; one byte more closes the connection.
  mark = run->mark();
  std::string big = LinkPhone::message(0x20, std::string(1048576 - 4, 'b'));
  ASSERT_TRUE(p.sendBody(big));
  auto got = run->waitKey("cmd", 20s, mark);
  ASSERT_TRUE(got);
  EXPECT_EQ(cmdOf(*got), Base64::encode(big));
  p.sendBody(big + "x");
  EXPECT_TRUE(p.closedWithin(10s));
  EXPECT_TRUE(run->waitLog("телефон отключился от Wi-Fi", 5s, mark));
}

TEST_F(Traffic, BytesThatArriveWithTheCloseAreNotHandled) {
  start();
  LinkPhone p = phone();
  admitNew(p, "dev-1");
  size_t mark = run->mark();
  // The frame and the end of the stream wait together until the Link runs again.
  ::kill(run->pid(), SIGSTOP);
  p.sendBody(LinkPhone::message(0x20, "late"));
  p.close();
  std::this_thread::sleep_for(100ms);
  ::kill(run->pid(), SIGCONT);
  ASSERT_TRUE(run->waitLog("телефон отключился от Wi-Fi", 5s, mark));
  run->pump(200ms);
  EXPECT_EQ(run->count([](const JS& m) { return m["cmd"] != nullptr; }, mark), 0u);
}

TEST_F(Traffic, EightConnectionsPerAddress) {
  start();
  std::vector<LinkPhone> phones;
  for (int i = 0; i < 8; ++i) phones.push_back(phone());
  ASSERT_TRUE(run->waitUntil(
      [&] { return run->logs("телефон подключился по Wi-Fi (::ffff:127.0.0.1)") == 8; }));
  // A ninth from the same address waits beside them while it says nothing; its hello makes
  // room by closing the oldest stranger.
  size_t mark = run->mark();
  LinkPhone ninth = phone();
  ASSERT_TRUE(run->waitUntil(
      [&] { return run->logs("телефон подключился по Wi-Fi (::ffff:127.0.0.1)", mark) == 1; }));
  EXPECT_TRUE(phones[0].quietFor(300ms));
  EXPECT_EQ(run->logs("телефон отключился от Wi-Fi", mark), 0u);
  ASSERT_TRUE(ninth.hello("dev-9", "Nine"));
  auto wait = ninth.readPairing(LinkPhone::STATUS);
  ASSERT_TRUE(wait);
  EXPECT_EQ(jsStr((*wait)["s"]), "wait");
  EXPECT_TRUE(phones[0].closedWithin(5s));
  for (size_t i = 1; i < phones.size(); ++i) EXPECT_TRUE(phones[i].quietFor(10ms));
  ASSERT_TRUE(run->waitLog("телефон отключился от Wi-Fi", 5s, mark));
  run->pump(200ms);
  EXPECT_EQ(run->logs("телефон отключился от Wi-Fi", mark), 1u);

  mark = run->mark();
  phones[3].close();
  ASSERT_TRUE(run->waitLog("телефон отключился от Wi-Fi", 5s, mark));
  run->pump(200ms);
  EXPECT_EQ(run->logs("телефон отключился от Wi-Fi", mark), 1u);
  EXPECT_EQ(run->count([](const JS& m) { return m["allow"] != nullptr; }, mark), 1u);
  LinkPhone another = phone();
  EXPECT_TRUE(another.quietFor(300ms));
  // Another address of the same machine is another phone.
  LinkPhone other;
  ASSERT_TRUE(other.connect("127.0.0.1", 47401, 5000ms, "127.0.0.2"));
  EXPECT_TRUE(other.quietFor(300ms));
}

// Only admitted connections hold an address's places for good: with eight of them a ninth is
// refused and the eight stay.
TEST_F(Traffic, EightAdmittedConnectionsRefuseANinth) {
  start();
  std::vector<LinkPhone> phones;
  for (int i = 0; i < 8; ++i) {
    phones.push_back(phone());
    admitNew(phones.back(), "dev-" + std::to_string(i));
    std::this_thread::sleep_for(500ms);  // pairing messages of one address are paced
  }
  LinkPhone ninth = phone();
  EXPECT_TRUE(ninth.closedWithin(5s));
  for (auto& p : phones) EXPECT_TRUE(p.quietFor(10ms));
}

TEST_F(Traffic, StandbyWaveAndCommands) {
  start();
  LinkPhone p = phone();
  Admission a = admitNew(p, "dev-1");
  const std::string withToken = JS(JS::Array{JS::Array{"127.0.0.1", a.token}}).text();

  size_t mark = run->mark();
  p.send(LinkPhone::STANDBY, std::string(1, '\x01'));
  auto off = run->waitKey("allow", 5s, mark);
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)["allow"]->text(), "[]");
  p.send(LinkPhone::STANDBY, std::string(1, '\x00'));
  ASSERT_TRUE(run->waitUntil(
      [&] { return run->count([](const JS& m) { return m["allow"] != nullptr; }, mark) == 2; }));
  run->pump(200ms);
  EXPECT_EQ(
      run->count([&](const JS& m) { return m["allow"] && m["allow"]->text() == withToken; }, mark),
      1u);
  EXPECT_EQ(run->count([](const JS& m) { return m["phone"] != nullptr; }, mark), 1u);

  mark = run->mark();
  p.send(0x10, std::string(1, '\x02'));
  auto wave = run->waitKey("wave", 5s, mark);
  ASSERT_TRUE(wave);
  EXPECT_EQ((*wave)["wave"]->text(), "2");
  // A waveRequest without its deck byte, and any other kind, go as commands.
  const std::string bare = LinkPhone::message(0x10), other = LinkPhone::message('1', "{}");
  p.sendBody(bare);
  p.sendBody(other);
  ASSERT_TRUE(run->waitUntil(
      [&] { return run->count([](const JS& m) { return m["cmd"] != nullptr; }, mark) == 2; }));
  std::vector<std::string> cmds;
  for (size_t i = mark; i < run->messages().size(); ++i)
    if (run->messages()[i]["cmd"]) cmds.push_back(cmdOf(run->messages()[i]));
  EXPECT_EQ(cmds, (std::vector<std::string>{Base64::encode(bare), Base64::encode(other)}));

  // Nothing of an unadmitted phone reaches the core.
  LinkPhone stranger = phone();
  stranger.hello("dev-9", "Stranger");
  mark = run->mark();
  stranger.send(0x10, std::string(1, '\x02'));
  stranger.send(0x20, "x");
  run->pump(300ms);
  EXPECT_EQ(run->count([](const JS& m) { return m["wave"] || m["cmd"]; }, mark), 0u);
}

TEST_F(Traffic, CoreLinesReachThePhones) {
  start();
  LinkPhone a = phone(), b = phone(), c = phone();
  admitNew(a, "dev-a");
  admitNew(b, "dev-b");
  admitNew(c, "dev-c");
  size_t mark = run->mark();
  c.send(LinkPhone::STANDBY, std::string(1, '\x01'));
  ASSERT_TRUE(run->waitKey("allow", 5s, mark));

  const std::string msg = LinkPhone::message(0x40, "deck");
  run->send(JS::Object{{"send", Base64::encode(msg)}});
  EXPECT_EQ(a.readBody(), msg);
  EXPECT_EQ(b.readBody(), msg);
  EXPECT_TRUE(c.quietFor(300ms));

  const std::string one = LinkPhone::message(0x41, "for c");
  run->send(JS::Object{{"sendTo", JS::Array{"dev-c", Base64::encode(one)}}});
  EXPECT_EQ(c.readBody(), one);
  // Malformed sendTo lines are ignored; so is Base64 that does not decode.
  run->send(JS::Object{{"sendTo", JS::Array{"dev-a"}}});
  run->send(JS::Object{{"sendTo", "dev-a"}});
  run->send(JS::Object{{"sendTo", JS::Array{"dev-a", "!!"}}});
  run->send(JS::Object{{"send", "not base64"}});
  run->sendRaw("not json\n[1,2]\n");
  EXPECT_TRUE(a.quietFor(300ms));

  // A phone with a pending challenge is not asked.
  LinkPhone d = phone();
  d.hello("dev-a", "Again");
  ASSERT_TRUE(d.readPairing(LinkPhone::CHALLENGE));
  a.close();
  ASSERT_TRUE(waitFlag("dev-a", "conn", false));
  run->send(JS::Object{{"connect", "dev-a"}});

  // Remove: the device's connections close and it leaves the state. The channel is read in
  // order, so once the state shows the removal the connect above has been handled too.
  mark = run->mark();
  run->send(JS::Object{{"remove", "dev-b"}});
  EXPECT_TRUE(b.closedWithin(5s));
  ASSERT_TRUE(run->waitLog("Wi-Fi: устройство dev-b — доступ убран", 5s, mark));
  EXPECT_TRUE(run->waitUntil([&] { return !run->device("dev-b"); }, 15s))
      << "dev-b still listed: " << run->device("dev-b")->text();
  EXPECT_EQ(flagOf(run->device("dev-a"), "asked"), false);
  EXPECT_TRUE(d.quietFor(300ms));
  mark = run->mark();
  run->send(JS::Object{{"remove", "0123456789abcdef"}});
  EXPECT_TRUE(run->waitLog("Wi-Fi: устройство 01234567 — доступ убран", 5s, mark));
  auto file = JS::parse(dir.read("support/devices.json"));
  ASSERT_TRUE(file);
  EXPECT_FALSE((*file)["dev-b"]);
  EXPECT_TRUE((*file)["dev-c"]);

  // The end of the channel ends the Link.
  run->closeChannel();
  EXPECT_EQ(run->waitExit(5s), 0);
}

// A phone that reads slowly gets everything, in order, once it drains its socket.
TEST_F(Traffic, FullSocketKeepsTheRestUntilThePhoneReads) {
  start();
  LinkPhone p = phone();
  admitNew(p, "dev-1");
  std::vector<std::string> sent;
  for (int i = 0; i < 16; ++i) {
    sent.push_back(LinkPhone::message(0x40, std::string(256 * 1024, static_cast<char>('a' + i))));
    run->send(JS::Object{{"send", Base64::encode(sent.back())}});
  }
  for (const auto& m : sent) {
    auto got = p.readBody(10s);
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == m) << "a frame out of order or damaged";
  }
}

TEST_F(Traffic, SecondLinkGivesUpOnTheTakenPort) {
  start();
  TempDir other;
  LinkRun second(other.path());
  auto status = second.waitExit(40s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  second.pump(100ms);
  EXPECT_EQ(second.logs("Wi-Fi TCP: порт 47401 занят"), 1u);
  EXPECT_EQ(second.count([](const JS& m) { return m["log"] != nullptr; }), 1u);
}

// Out of descriptors, the listener stays readable: the Link rests a second instead of spinning,
// then takes the phones that waited.
TEST_F(Traffic, RunningOutOfDescriptorsPausesAccepting) {
  start();
  rlimit old{};
  ASSERT_EQ(::prlimit(run->pid(), RLIMIT_NOFILE, nullptr, &old), 0);
  rlimit low{64, old.rlim_max};
  ASSERT_EQ(::prlimit(run->pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  std::vector<LinkPhone> phones;
  for (int i = 0; i < 70; ++i) {
    LinkPhone p;
    ASSERT_TRUE(p.connect("127.0.0.1", 47401, 5000ms, "127.0.0." + std::to_string(2 + i)));
    phones.push_back(std::move(p));
  }
  auto cpu = [&] {
    std::ifstream f("/proc/" + std::to_string(run->pid()) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), {});
    std::istringstream in(s.substr(s.rfind(')') + 2));
    std::string field;
    long total = 0;
    for (int i = 3; i <= 15 && in >> field; ++i)
      if (i == 14 || i == 15) total += std::stol(field);
    return total;  // clock ticks of user and system time
  };
  run->pump(500ms);
  long before = cpu();
  run->pump(2s);
  EXPECT_LT(cpu() - before, 100) << "the accept handler spins";
  phones.clear();
  ASSERT_EQ(::prlimit(run->pid(), RLIMIT_NOFILE, &old, nullptr), 0);
  LinkPhone late;
  ASSERT_TRUE(late.connect());
  size_t mark = run->mark();
  late.hello("dev-late", "Late");
  EXPECT_TRUE(late.readPairing(LinkPhone::STATUS, 5s));
  (void)mark;
}

}  // namespace
}  // namespace marovek::test
