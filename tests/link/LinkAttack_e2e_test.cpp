// Hostile peers on the Link's port while a paired phone comes back. Each attack runs in a
// network namespace of its own; the known phone reconnects through its key challenge during the
// attack and must be admitted within half a second every time, the attack must be shown in
// place at each of those moments (connections open, bytes held, or what the Link reports of
// them), and the Link's memory must stay bounded. The figures are printed for the record.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/Descriptors.h"
#include "tests/Release.h"
#include "tests/link/Crowd.h"
#include "tests/link/LinkFixture.h"
#include "tests/link/ProcStatus.h"

namespace marovek::test {
namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Connections the Link keeps open from one address.
constexpr size_t MAX_PER_ADDRESS_OF_LINK = 8;

// Sends what the socket takes now; false once the peer is gone.
bool push(int fd, std::string_view bytes, size_t& sent) {
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  }
  return true;
}

// Connections of an attacker from 127.0.1.<1 + i / perAddress>, none of them read.
std::vector<LinkPhone> strangers(int count, int perAddress, const std::string& net = "127.0.1.") {
  std::vector<LinkPhone> out;
  for (int i = 0; i < count; ++i) {
    LinkPhone p;
    const int rcv = 4096;
    if (!p.connect("127.0.0.1", 47401, std::chrono::milliseconds(5000),
                   net + std::to_string(1 + i / perAddress)))
      continue;
    ::setsockopt(p.fd(), SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    out.push_back(std::move(p));
  }
  return out;
}

// What of an attack is in place at one moment, as the Link's side shows it: connections open and
// what they hold, or what the Link handled of theirs since the try before.
struct InPlace {
  size_t open = 0;
  size_t held = 0;
  size_t handled = 0;
};

// The name in a log line of the Link that begins with `head` and goes on with `tail` after the
// name: «name».
std::optional<std::string> nameIn(const JS& message, const std::string& head,
                                  const std::string& tail) {
  const JS* l = message["log"];
  if (!l || !l->string() || !l->string()->starts_with(head)) return std::nullopt;
  const std::string& text = *l->string();
  const size_t end = text.find(tail, head.size());
  if (end == std::string::npos) return std::nullopt;
  return text.substr(head.size(), end - head.size());
}

// The ids of the devices the Link's last state report shows connected.
std::set<std::string> onlineIds(const LinkRun& r) {
  std::set<std::string> out;
  auto st = r.lastState();
  const JS* list = st ? (*st)["devices"] : nullptr;
  if (!list || !list->array()) return out;
  for (const auto& d : *list->array())
    if (const JS* on = d["online"]; on && on->boolean() && *on->boolean())
      out.insert(jsStr(d["id"]));
  return out;
}

struct Figures {
  std::vector<double> pairMs;    // each try of the known phone; negative: not admitted
  std::vector<InPlace> inPlace;  // the attack right after each try
  double calmMs = 0;             // the slowest of the phone's tries before the attack
  long baseKb = 0, peakKb = 0;
  // What a try may take: half a second, or four times the calm figure on a machine so loaded
  // (a sanitized build beside other tests on two cores) that the phone is slow even unattacked.
  double bound() const { return std::max(500.0, 4 * calmMs); }
  bool allServed() const {
    return !pairMs.empty() && std::none_of(pairMs.begin(), pairMs.end(),
                                           [&](double v) { return v < 0 || v > bound(); });
  }
};

class Attack : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    // Freed memory counts as freed: the sanitiser's quarantine would hold it as resident.
    const char* asan = std::getenv("ASAN_OPTIONS");
    start({{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=0"}}, wrapper());
    LinkPhone p = phone();
    key = admitNew(p, "dev-1").key;
    ASSERT_TRUE(isHex(key, 64));
  }

  // A program that runs the Link (see LinkTest::start); none by default.
  virtual std::vector<std::string> wrapper() { return {}; }

  // The known phone connects again and proves its key: milliseconds until it is admitted, or
  // -1 when it is not within the time (far longer than a try may take: a try that ends late is
  // told from one shut out).
  double reconnect(std::chrono::milliseconds limit = TRY_LIMIT) {
    auto t0 = Clock::now();
    LinkPhone p;
    if (!p.connect("127.0.0.1", 47401, limit)) {
      std::cout << "  the phone could not connect" << std::endl;
      return -1;
    }
    auto left = [&] {
      return std::max(
          std::chrono::milliseconds(1),
          limit - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0));
    };
    std::this_thread::sleep_for(helloLag);
    if (!p.hello("dev-1", "Phone")) return -1;
    auto ch = p.readPairing(LinkPhone::CHALLENGE, left());
    if (!ch) {
      std::cout << "  no challenge for the phone" << (p.ended() ? " (closed)" : "") << std::endl;
      return -1;
    }
    std::this_thread::sleep_for(think);
    if (!p.sendJson(LinkPhone::PROOF,
                    JS::Object{{"h", LinkPhone::proofOf(key, jsStr((*ch)["n"]))}}))
      return -1;
    auto st = p.readPairing(LinkPhone::STATUS, left());
    if (!st || jsStr((*st)["s"]) != "ok") {
      std::cout << "  not admitted" << (p.ended() ? " (closed)" : "") << " after the challenge at "
                << since(t0) << " ms" << std::endl;
      return -1;
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }

  // The core's side of the channel read on a thread of its own, as the core reads it while
  // strangers connect; until coreStops(), what it heard is looked at through heard().
  void coreReads() {
    run->pump(std::chrono::milliseconds(100));
    baseKb = statusKb(run->pid(), "VmRSS");
    coreStop = false;
    core = std::thread([this] {
      while (!coreStop) {
        {
          std::lock_guard<std::mutex> hold(coreLock);
          run->pump(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  // What the core has heard from the Link so far, looked at while the core's thread waits.
  template <class Look>
  auto heard(Look look) {
    std::lock_guard<std::mutex> hold(coreLock);
    return look(*run);
  }
  // Connections open on the Link now, by its own log: it logs each as it comes and as it goes
  // (and none that it turns away at once).
  size_t openOnTheLink() {
    return heard([&](LinkRun& r) {
      for (; logsRead < r.messages().size(); ++logsRead) {
        const JS* l = r.messages()[logsRead]["log"];
        if (!l || !l->string()) continue;
        if (l->string()->starts_with("телефон подключился по Wi-Fi (")) ++comeAndGone.first;
        if (*l->string() == "телефон отключился от Wi-Fi") ++comeAndGone.second;
      }
      return comeAndGone.first - comeAndGone.second;
    });
  }
  void coreStops() {
    coreStop = true;
    if (core.joinable()) core.join();
  }
  void TearDown() override { coreStops(); }

  // Runs the attack on a thread of its own while the known phone reconnects `tries` times, the
  // first after `settle`, `gap` between them; what of the attack is in place is taken right after
  // each try.
  Figures during(const std::function<void(std::atomic<bool>&)>& attack, int tries,
                 std::chrono::milliseconds settle, const std::function<InPlace()>& inPlace,
                 std::chrono::milliseconds gap = std::chrono::milliseconds(200)) {
    Figures f;
    f.baseKb = baseKb;
    for (int i = 0; i < 3; ++i) f.calmMs = std::max(f.calmMs, reconnect());
    std::atomic<bool> stop{false};
    std::thread attacker([&] { attack(stop); });
    std::this_thread::sleep_for(settle);
    for (int i = 0; i < tries; ++i) {
      f.pairMs.push_back(reconnect());
      f.inPlace.push_back(inPlace());
      f.peakKb = std::max(f.peakKb, statusKb(run->pid(), "VmRSS"));
      std::this_thread::sleep_for(gap);
    }
    f.peakKb = std::max(f.peakKb, statusKb(run->pid(), "VmHWM"));
    stop = true;
    attacker.join();
    coreStops();
    return f;
  }

  void report(const char* name, const Figures& f) {
    std::ostringstream s;
    s << name << ": phone admitted in";
    for (double v : f.pairMs) s << " " << static_cast<long>(v) << " ms";
    s << " (calm " << static_cast<long>(f.calmMs) << " ms, bound " << static_cast<long>(f.bound())
      << " ms)";
    s << "; attack in place then:";
    for (const auto& p : f.inPlace) {
      s << " " << p.open << " open/" << p.held / 1024 << " KiB";
      if (p.handled) s << "/" << p.handled << " handled";
    }
    s << "; Link RSS " << f.baseKb / 1024 << " MB before, " << f.peakKb / 1024 << " MB at peak";
    std::cout << s.str() << std::endl;
    RecordProperty("figures", s.str());
  }

  // Goals: the phone is admitted every time within half a second (Figures::bound) and the
  // Link's memory grows by less than what its whole budget allows.
  void expectServed(const Figures& f) {
    EXPECT_GT(f.calmMs, 0) << "the phone was not admitted before the attack";
    EXPECT_TRUE(f.allServed()) << "the known phone was shut out or kept waiting";
    EXPECT_LT(f.peakKb - f.baseKb, 48 * 1024);
  }

  // The attack was in place at every try: at least this many connections open, holding at
  // least this many bytes, the Link handling at least this many of their messages.
  static void expectInPlace(const Figures& f, size_t open, size_t held = 0, size_t handled = 0) {
    ASSERT_EQ(f.inPlace.size(), f.pairMs.size());
    for (const auto& p : f.inPlace) {
      EXPECT_GE(p.open, open) << "the attack was no longer in place";
      EXPECT_GE(p.held, held) << "the attack held too little";
      EXPECT_GE(p.handled, handled) << "the Link no longer heard the attack";
    }
  }

  static constexpr std::chrono::milliseconds TRY_LIMIT{5000};

  std::string key;
  // How long the phone takes to answer its challenge once it came.
  std::chrono::milliseconds think{0};
  // How long after its connection the phone's hello comes.
  std::chrono::milliseconds helloLag{0};
  long baseKb = 0;
  std::thread core;
  std::mutex coreLock;
  size_t logsRead = 0;
  std::pair<size_t, size_t> comeAndGone{0, 0};
  std::atomic<bool> coreStop{false};
};

// Fifty addresses, one connection each, sending hellos as fast as the Link's host takes them and
// never reading a reply. In place at a try: the Link shows the flooder's device connected and
// has answered one of its hellos since the try before (the pace of an address lets a few a
// second through).
TEST_F(Attack, HelloFloodersThatNeverRead) {
  coreReads();
  auto flooders = strangers(50, 1);
  ASSERT_EQ(flooders.size(), 50u);
  size_t from = heard([](LinkRun& r) { return r.mark(); });
  Figures f = during(
      [&](std::atomic<bool>& stop) {
        std::vector<std::string> hellos;
        for (int i = 0; i < 50; ++i)
          hellos.push_back(LinkPhone::frame(LinkPhone::message(
              LinkPhone::HELLO, JS(JS::Object{{"id", "flood-" + std::to_string(i)},
                                              {"name", "F" + std::to_string(i)}})
                                    .text())));
        std::vector<size_t> sent(50, 0);
        while (!stop) {
          bool any = false;
          for (size_t i = 0; i < flooders.size(); ++i) {
            if (flooders[i].fd() < 0) continue;
            if (!push(flooders[i].fd(), hellos[i], sent[i])) {
              flooders[i].close();
              continue;
            }
            if (sent[i] == hellos[i].size()) sent[i] = 0, any = true;
          }
          // A breath between rounds leaves this machine's own core and phone some time.
          std::this_thread::sleep_for(std::chrono::microseconds(any ? 200 : 1000));
        }
      },
      3, std::chrono::milliseconds(1000),
      [&] {
        return heard([&](LinkRun& r) {
          std::set<std::string> answered;
          for (size_t i = from; i < r.messages().size(); ++i)
            if (auto name = nameIn(r.messages()[i], "Wi-Fi: «F", "» просит доступ — "))
              answered.insert("flood-" + *name);
          from = r.mark();
          InPlace p;
          for (const auto& id : onlineIds(r)) p.open += answered.count(id);
          p.handled = answered.size();
          return p;
        });
      },
      std::chrono::milliseconds(600));
  report("50 hello flooders", f);
  expectServed(f);
  expectInPlace(f, 50, 0, 50);
}
MAROVEK_RELEASE_TOO(Attack, HelloFloodersThatNeverRead);

// Frames one byte short of the largest a stranger may send, never completed, from 400
// connections over 50 addresses; every connection the Link closes is dialled again.
TEST_F(Attack, FramesOneByteShortOfTheLimit) {
  coreReads();
  const uint32_t n = 16u << 10;
  const std::string head = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                            static_cast<char>(n >> 8), static_cast<char>(n)};
  Crowd crowd(400, 8, [&](size_t, int) { return head + std::string(n - 1, 'x'); });
  Figures f =
      during([&](std::atomic<bool>& stop) { crowd.run(stop); }, 3, std::chrono::milliseconds(2000),
             [&] {
               return InPlace{crowd.open(), crowd.held()};
             });
  report("400 frames of 16 KiB less a byte", f);
  expectServed(f);
  expectInPlace(f, 32, 512u << 10);
}
MAROVEK_RELEASE_TOO(Attack, FramesOneByteShortOfTheLimit);

// The shared budget of what strangers may hold, filled to the brim: 64 connections from 8
// addresses, each a hello with a device id nobody allowed and then a frame of 16 KiB less its
// last 4 bytes. Closed connections come back with the frame alone.
TEST_F(Attack, StrangersHoldingTheWholeBudget) {
  coreReads();
  const uint32_t n = 16u << 10;
  const std::string part = std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                       static_cast<char>(n >> 8), static_cast<char>(n)} +
                           std::string(n - 4, 'x');
  Crowd crowd(64, 8, [&](size_t i, int dial) {
    if (dial > 0) return part;
    return LinkPhone::frame(LinkPhone::message(
               LinkPhone::HELLO,
               JS(JS::Object{{"id", "holder-" + std::to_string(i)}, {"name", "H"}}).text())) +
           part;
  });
  Figures f =
      during([&](std::atomic<bool>& stop) { crowd.run(stop); }, 3, std::chrono::milliseconds(1500),
             [&] {
               return InPlace{crowd.open(), crowd.held()};
             });
  report("64 strangers holding 16 KiB each", f);
  expectServed(f);
  expectInPlace(f, 48, 48 * part.size());
}
MAROVEK_RELEASE_TOO(Attack, StrangersHoldingTheWholeBudget);

// Forty addresses, one connection each, asking for access as ever new devices, each as fast as
// the pace of its address lets a hello and a request through. In place at a try: the Link
// shows each asker's connection with a device it named, and has taken at least a request per
// asker since the try before.
TEST_F(Attack, NewDeviceIdsRaiseFewNotifications) {
  coreReads();
  auto askers = strangers(40, 1);
  ASSERT_EQ(askers.size(), 40u);
  std::atomic<int> asked{0};
  size_t from = heard([](LinkRun& r) { return r.mark(); });
  // The asker of a device id "new-<asker>-<n>".
  auto askerOf = [](const std::string& id) { return id.substr(0, id.find('-', 4)); };
  auto t0 = Clock::now();
  Figures f = during(
      [&](std::atomic<bool>& stop) {
        // A new device from each asker every 0.6 s, a hello and a request for access: 67 a
        // second, each pair within the pace of its address.
        std::vector<std::string> pending(askers.size());
        std::vector<size_t> sent(askers.size(), 0);
        while (!stop) {
          for (size_t i = 0; i < askers.size(); ++i) {
            if (askers[i].fd() < 0) continue;
            if (sent[i] == pending[i].size()) {
              const std::string id = "new-" + std::to_string(i) + "-" + std::to_string(asked++);
              pending[i] = LinkPhone::frame(LinkPhone::message(
                               LinkPhone::HELLO, JS(JS::Object{{"id", id}, {"name", id}}).text())) +
                           LinkPhone::frame(LinkPhone::message(LinkPhone::REQUEST));
              sent[i] = 0;
            }
            if (!push(askers[i].fd(), pending[i], sent[i])) askers[i].close();
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(600));
        }
      },
      3, std::chrono::milliseconds(1000),
      [&] {
        return heard([&](LinkRun& r) {
          InPlace p;
          for (size_t i = from; i < r.messages().size(); ++i)
            p.handled += nameIn(r.messages()[i], "Wi-Fi: «",
                                "» просит доступ с телефона — Allow в значке помощника")
                             .has_value();
          from = r.mark();
          std::set<std::string> connected;
          for (const auto& id : onlineIds(r))
            if (id.starts_with("new-")) connected.insert(askerOf(id));
          p.open = connected.size();
          return p;
        });
      },
      std::chrono::milliseconds(1000));
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  run->pump(std::chrono::milliseconds(300));
  std::string notes = dir.read("notify.log");
  size_t shown = 0;
  for (size_t p = 0; (p = notes.find("--\n", p)) != std::string::npos; p += 3) ++shown;
  report("new device ids", f);
  std::cout << "  " << asked << " requests in " << secs << " s: " << shown << " notifications"
            << std::endl;
  expectServed(f);
  expectInPlace(f, 40, 0, 40);
  EXPECT_GE(shown, 1u);
  EXPECT_LE(static_cast<double>(shown), secs / 5 + 1);
}
MAROVEK_RELEASE_TOO(Attack, NewDeviceIdsRaiseFewNotifications);

// Eight idle connections from the phone's own address, each dialled again at once when the Link
// drops it. The phone's hello comes 50 ms after its connection (a phone busy elsewhere, a radio
// waking up): time enough for the crowd to dial many times over.
TEST_F(Attack, IdleConnectionsFromThePhonesOwnAddress) {
  coreReads();
  helloLag = std::chrono::milliseconds(50);
  // 127.0.0.1, the phone's own address; a connection the Link closes comes back.
  Crowd idle(
      8, 8, [](size_t, int) { return std::string(); }, "127.0.0.");
  Figures f =
      during([&](std::atomic<bool>& stop) { idle.run(stop); }, 3, std::chrono::milliseconds(300),
             [&] {
               return InPlace{idle.open(), 0};
             });
  report("8 idle connections from the phone's address", f);
  expectServed(f);
  expectInPlace(f, 6);
}
MAROVEK_RELEASE_TOO(Attack, IdleConnectionsFromThePhonesOwnAddress);

// The phone's id travels in the clear in every hello: anyone on the Wi-Fi can name it. Eight
// connections from each of many addresses say hello with it and hold their challenge, and each
// comes back at once when the Link drops it. The phone answers its challenge 100 ms after it
// came, as a phone on Wi-Fi does (a round trip and its own work): the crowd has that long to
// push it out. In place at a try: the connections open on the Link, less the phone's own.
class CrowdNamingThePhone : public Attack, public ::testing::WithParamInterface<size_t> {};

TEST_P(CrowdNamingThePhone, NeverKeepsThePhoneOut) {
  const size_t addresses = GetParam();
  const size_t needed = addresses * MAX_PER_ADDRESS_OF_LINK + 64;
  if (raiseDescriptorLimit() < needed) {
    const rlimit r{needed, needed};
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
  ASSERT_GE(raiseDescriptorLimit(), needed);
  coreReads();
  think = std::chrono::milliseconds(100);
  const std::string hello = LinkPhone::frame(LinkPhone::message(
      LinkPhone::HELLO, JS(JS::Object{{"id", "dev-1"}, {"name", "Phone"}}).text()));
  Crowd crowd(addresses * MAX_PER_ADDRESS_OF_LINK, MAX_PER_ADDRESS_OF_LINK,
              [&](size_t, int) { return hello; });
  crowd.paceByAnswers = true;
  Figures f = during([&](std::atomic<bool>& stop) { crowd.run(stop, true, 56); }, 18,
                     std::chrono::milliseconds(2000),
                     [&] {
                       const size_t open = openOnTheLink();
                       return InPlace{open > 0 ? open - 1 : 0, crowd.held(), crowd.answered()};
                     });
  std::cout << "  " << crowd.dials() << " dialled, " << crowd.closedByLink()
            << " closed by the Link (\"handled\": open and answered as the crowd sees it)"
            << std::endl;
  report((std::to_string(addresses) + " addresses naming the phone").c_str(), f);
  expectServed(f);
  expectInPlace(f, 192);
}
MAROVEK_RELEASE_TOO(CrowdNamingThePhone, NeverKeepsThePhoneOut);

INSTANTIATE_TEST_SUITE_P(Attack, CrowdNamingThePhone, ::testing::Values(40, 100),
                         [](const auto& info) { return std::to_string(info.param) + "Addresses"; });

// Strangers from many addresses that each say hello and stay, far more of them than the Link
// has descriptors. The Link runs with a soft limit of 256 and the hard limit below.
struct Crowding {
  const char* name;
  int hardLimit;
  size_t strangers;
  size_t heldOpen;  // the least the attacker must hold open at every try
};

void PrintTo(const Crowding& c, std::ostream* os) { *os << c.name; }

class ManyStrangers : public Attack, public ::testing::WithParamInterface<Crowding> {
 protected:
  std::vector<std::string> wrapper() override {
    const int hard = GetParam().hardLimit;
    return {"/usr/bin/prlimit",
            "--nofile=" + std::to_string(std::min(256, hard)) + ":" + std::to_string(hard)};
  }
};

TEST_P(ManyStrangers, NeverEndTheLinkNorKeepThePhoneOut) {
  const Crowding& c = GetParam();
  // This side needs a descriptor for each of its connections too (as root, above a low hard
  // limit if need be).
  const size_t needed = c.strangers + 64;
  if (raiseDescriptorLimit() < needed) {
    const rlimit r{needed, needed};
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
  ASSERT_GE(raiseDescriptorLimit(), needed);
  // The Link raised its own soft limit to the hard one.
  EXPECT_EQ(openFilesLimit(run->pid()), c.hardLimit);
  coreReads();
  Crowd crowd(c.strangers, 8, [](size_t i, int dial) {
    const std::string id = "crowd-" + std::to_string(i) + "-" + std::to_string(dial);
    return LinkPhone::frame(
        LinkPhone::message(LinkPhone::HELLO, JS(JS::Object{{"id", id}, {"name", "C"}}).text()));
  });
  // Everyone dials as fast as the Link's host answers, and stays.
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (crowd.open() + crowd.closedByLink() < c.strangers && Clock::now() < until) {
    crowd.dial(false, Crowd::HANDSHAKES);
    crowd.step(1);
  }
  Figures f = during([&](std::atomic<bool>& stop) { crowd.run(stop, false); }, 3,
                     std::chrono::milliseconds(200),
                     [&] {
                       return InPlace{crowd.open(), crowd.held()};
                     });
  std::cout << "  " << crowd.dials() << " dialled, " << crowd.closedByLink()
            << " closed by the Link" << std::endl;
  report(c.name, f);
  EXPECT_FALSE(run->waitExit(std::chrono::milliseconds(0))) << "the Link ended";
  expectServed(f);
  expectInPlace(f, c.heldOpen);
}
MAROVEK_RELEASE_TOO(ManyStrangers, NeverEndTheLinkNorKeepThePhoneOut);

INSTANTIATE_TEST_SUITE_P(
    Attack, ManyStrangers,
    ::testing::Values(Crowding{"1,600 strangers from 200 addresses, 1,024 descriptors", 1024, 1600,
                               200},
                      Crowding{"400 strangers from 50 addresses, 128 descriptors", 128, 400, 64}),
    [](const auto& info) { return std::to_string(info.param.hardLimit) + "Descriptors"; });

}  // namespace
}  // namespace marovek::test
