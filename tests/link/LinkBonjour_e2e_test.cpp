// The built Link and Bonjour (Avahi): its own announcement, and the device-name lookup of a
// phone that announces itself. The lookup browses a type every phone test shares, hence the
// lock.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/Process.h"
#include "platform/Spawn.h"
#include "tests/link/LinkFixture.h"
#include "tests/Release.h"
#include "tests/StuckBus.h"
#include "tests/peers/fake_phone/Companion.h"

namespace marovek::test {
namespace {

// avahi-browse -p writes bytes outside plain ASCII and separators as \ddd (decimal).
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() + 0 && isdigit(s[i + 1]) && isdigit(s[i + 2]) &&
        isdigit(s[i + 3])) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 3)));
      i += 3;
    } else if (s[i] == '\\' && i + 1 < s.size()) {
      out += s[++i];
    } else {
      out += s[i];
    }
  }
  return out;
}

struct Found {
  std::string port, txt;
};

// The rows of avahi-browse -p (fields split at ';'), run with these arguments for at most
// `seconds`.
std::vector<std::vector<std::string>> browseRows(std::vector<std::string> args, int seconds) {
  args.insert(args.begin(), {std::to_string(seconds), "/usr/bin/avahi-browse", "-t", "-p"});
  auto r = Process::runTool("/usr/bin/timeout", args);
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::string cell;
    std::istringstream cells(line);
    while (std::getline(cells, cell, ';')) f.push_back(cell);
    rows.push_back(std::move(f));
  }
  return rows;
}

// The resolved announcement of that name, if avahi-browse sees it.
std::optional<Found> browse(const std::string& name) {
  // avahi-browse can wait for ever on a resolver of a service withdrawn while it looks.
  for (const auto& f : browseRows({"-r", "_marovek._tcp"}, 10))
    if (f.size() >= 10 && f[0] == "=" && unescape(f[3]) == name) return Found{f[8], f[9]};
  return std::nullopt;
}

// Whether that name is still announced: a browse without resolving, which never waits on a
// resolver of a service that is being withdrawn.
bool listed(const std::string& name) {
  for (const auto& f : browseRows({"_marovek._tcp"}, 5))
    if (f.size() >= 4 && f[0] == "+" && unescape(f[3]) == name) return true;
  return false;
}

class Bonjour : public LinkTest {
 protected:
  // 60 characters, unique to this test process.
  std::string hostname() override {
    std::string h = "bonjour-" + std::to_string(::getpid()) + "-";
    h.resize(60, 'x');
    return h;
  }
};

TEST_F(Bonjour, AnnouncedCutToSixtyThreeBytesAndWithdrawnAtTheEnd) {
  const std::string name = "MAROVEK Remote \xC2\xB7 " + hostname().substr(0, 45);
  for (bool bySignal : {false, true}) {
    SCOPED_TRACE(bySignal ? "SIGTERM" : "end of channel");
    start();
    std::optional<Found> found;
    ASSERT_TRUE(run->waitUntil([&] { return (found = browse(name)).has_value(); }, 15s));
    EXPECT_EQ(found->port, "47401");
    EXPECT_EQ(found->txt, "\"udp=47400\"");
    EXPECT_EQ(run->count([](const JS& m) {
      const JS* l = m["log"];
      return l && l->string() && l->string()->starts_with("Bonjour");
    }),
              0u);
    if (bySignal)
      ::kill(run->pid(), SIGTERM);
    else
      run->closeChannel();
    EXPECT_EQ(run->waitExit(10s), 0);
    EXPECT_TRUE(run->waitUntil([&] { return !listed(name); }, 20s));
    run.reset();
  }
}

// The phone announced its service long before it connects: a test waits until the daemon
// lists it (its name is marked with this process's id), as a lookup browses only briefly.
bool announcedToAll(std::chrono::seconds limit = 20s) {
  const std::string mark = std::to_string(::getpid());
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (FILE* f = ::popen("/usr/bin/avahi-browse -t -p _companion-link._tcp 2>/dev/null", "r")) {
      std::string out;
      char buf[512];
      while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
      ::pclose(f);
      if (out.find(mark) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// A phone on the network as another program announces it: a host name of its own with an
// address of its own (no other test's phone has it, and every announcement of this host's own
// name has 127.0.0.1), and its "_companion-link._tcp" service on that host, by avahi-publish,
// alive for the scope.
class NetworkPhone {
 public:
  NetworkPhone(std::string name, const TempDir& dir) : name_(std::move(name)), dir_(dir) {
    const int p = ::getpid();
    address_ = "127.77." + std::to_string(p / 250 % 250 + 1) + "." + std::to_string(p % 250 + 2);
    host_ = "phone-" + std::to_string(p) + ".local";
  }
  ~NetworkPhone() {
    for (pid_t p : {service_, host_pid_}) {
      if (p <= 0) continue;
      ::kill(p, SIGTERM);
      ::waitpid(p, nullptr, 0);
    }
  }
  // Announces the phone's host and service; true once the daemon has taken both.
  bool announce() {
    // Without its reverse entry: addresses of other tests' phones may meet.
    host_pid_ = publish({"-a", "-R", host_, address_}, "host.out");
    if (!established("host.out")) return false;
    service_ = publish({"-s", "-H", host_, name_, "_companion-link._tcp", "49152"}, "service.out");
    return established("service.out");
  }
  const std::string& address() const { return address_; }
  const std::string& name() const { return name_; }

 private:
  pid_t publish(const std::vector<std::string>& args, const std::string& out) {
    // It says on its standard error when the daemon has taken the announcement.
    Spawn::Options o;
    o.open(0, "/dev/null", O_RDONLY).open(1, "/dev/null", O_WRONLY);
    o.open(2, dir_.file(out), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    return Spawn::start("/usr/bin/avahi-publish", args, o);
  }
  bool established(const std::string& out) const {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      std::ifstream f(dir_.file(out));
      std::stringstream ss;
      ss << f.rdbuf();
      if (ss.str().find("Established under name") != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::string name_, address_, host_;
  const TempDir& dir_;
  pid_t host_pid_ = -1, service_ = -1;
};

// The instance names of "_companion-link._tcp" in the order a browse lists them.
std::vector<std::string> browseOrder() {
  std::vector<std::string> names;
  for (const auto& f : browseRows({"-k", "_companion-link._tcp"}, 5))
    if (f.size() >= 4 && f[0] == "+") names.push_back(unescape(f[3]));
  return names;
}

class Lookup : public LinkTest {
 protected:
  // A phone that connects from the address of its announcement.
  LinkPhone phoneAt(const NetworkPhone& on) {
    LinkPhone p;
    EXPECT_TRUE(p.connect("127.0.0.1", 47401, 5s, on.address()));
    return p;
  }
  // A paired phone back, asking for its name, admitted by its key.
  void comeBack(LinkPhone& p, const std::string& id, const std::string& key) {
    ASSERT_TRUE(p.hello(id, "Given", true));
    auto ch = p.readPairing(LinkPhone::CHALLENGE);
    ASSERT_TRUE(ch);
    p.sendJson(LinkPhone::PROOF, JS::Object{{"h", LinkPhone::proofOf(key, jsStr((*ch)["n"]))}});
    auto st = p.readPairing(LinkPhone::STATUS);
    ASSERT_TRUE(st);
    EXPECT_EQ(jsStr((*st)["s"]), "ok");
  }
  // The device bears the name in the Link's state within the time: the lookup may need a few
  // tries while other tests announce phones too.
  bool named(const std::string& id, const std::string& name, std::chrono::seconds wait = 40s) {
    return run->waitUntil(
        [&] { return run->device(id) && jsStr((*run->device(id))["name"]) == name; }, wait);
  }
  // ... and in the trusted devices' file.
  bool namedInFile(const std::string& id, const std::string& name) {
    return run->waitUntil([&] {
      auto d = JS::parse(dir.read("support/devices.json"));
      return d && (*d)[id] && jsStr((*(*d)[id])["name"]) == name;
    });
  }
};

TEST_F(Lookup, FindsTheNameThePhoneAnnounces) {
  start();
  NetworkPhone on("Anna's iPhone " + std::to_string(::getpid()), dir);
  ASSERT_TRUE(on.announce());
  ASSERT_TRUE(announcedToAll());
  LinkPhone p = phoneAt(on);
  size_t mark = run->mark();
  ASSERT_TRUE(p.hello("dev-1", "given", true));
  EXPECT_TRUE(run->waitLog("Wi-Fi: имя устройства — «" + on.name() + "»", 40s, mark));
  EXPECT_TRUE(named("dev-1", on.name()));
}

// A pairHello with "auto": 1 names the device in the state by its announcement: a new phone
// waiting for the user, and a paired phone proving its key (whose trusted entry takes the name
// too).
TEST_F(Lookup, NameOfTheAnnouncementReachesTheDeviceInTheState) {
  start();
  NetworkPhone on("Bea's iPhone " + std::to_string(::getpid()), dir);
  ASSERT_TRUE(on.announce());
  ASSERT_TRUE(announcedToAll());
  LinkPhone paired = phoneAt(on);
  const std::string key = admitNew(paired, "dev-paired", "Given").key;
  ASSERT_TRUE(isHex(key, 64));
  paired.close();

  LinkPhone fresh = phoneAt(on);
  ASSERT_TRUE(fresh.hello("dev-new", "Given", true));
  EXPECT_TRUE(named("dev-new", on.name()));

  // The paired phone comes back more times in a row than lookups may run at once (the app
  // woken, the Wi-Fi roaming), each time asking for its name; the last connection stays.
  std::optional<LinkPhone> back;
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE("connection " + std::to_string(i + 1));
    back.reset();
    back.emplace(phoneAt(on));
    comeBack(*back, "dev-paired", key);
  }
  EXPECT_TRUE(named("dev-paired", on.name()));
  EXPECT_TRUE(namedInFile("dev-paired", on.name()));
}

// A place full of phones and computers, each announcing itself: the phone's own announcement
// is listed behind more of them than one try of the lookup resolves. The Link finds its name
// all the same.
TEST_F(Lookup, NameIsFoundBehindMoreAnnouncementsThanOneTryResolves) {
  start();
  NetworkPhone on("Cleo's iPhone " + std::to_string(::getpid()), dir);
  ASSERT_TRUE(on.announce());
  LinkPhone first = phoneAt(on);
  const std::string key = admitNew(first, "dev-1", "Given").key;
  ASSERT_TRUE(isHex(key, 64));
  first.close();
  // A browse lists the older announcements last.
  std::vector<std::unique_ptr<fake::Companion>> crowd;
  for (int i = 0; i < 24; ++i) {
    crowd.push_back(std::make_unique<fake::Companion>("Crowd " + std::to_string(::getpid()) + " " +
                                                      std::to_string(i)));
    ASSERT_TRUE(crowd.back()->ok());
  }
  // One try resolves the first 20.
  size_t ahead = 0;
  run->waitUntil(
      [&] {
        auto order = browseOrder();
        auto at = std::find(order.begin(), order.end(), on.name());
        ahead = at == order.end() ? 0 : size_t(at - order.begin());
        return ahead > 20;
      },
      20s);
  ASSERT_GT(ahead, 20u) << "the phone's announcement is not listed behind the crowd";

  LinkPhone back = phoneAt(on);
  comeBack(back, "dev-1", key);
  EXPECT_TRUE(named("dev-1", on.name()));
  EXPECT_TRUE(namedInFile("dev-1", on.name()));
}

// The phone asks for its name before its announcement is on the network (it announces itself
// as it wakes, or the daemon gives it late): the Link finds the name while the phone stays.
TEST_F(Lookup, NameAnnouncedAfterThePhoneAskedIsFoundWhileItStays) {
  start();
  NetworkPhone on("Dora's iPhone " + std::to_string(::getpid()), dir);
  LinkPhone first = phoneAt(on);
  const std::string key = admitNew(first, "dev-1", "Given").key;
  ASSERT_TRUE(isHex(key, 64));
  first.close();
  LinkPhone back = phoneAt(on);
  comeBack(back, "dev-1", key);
  // Longer than a lookup may take.
  run->pump(6s);
  ASSERT_TRUE(on.announce());
  EXPECT_TRUE(named("dev-1", on.name()));
  EXPECT_TRUE(namedInFile("dev-1", on.name()));
}

TEST_F(Lookup, AnswerAfterCloseOrReconnectChangesNothing) {
  start();
  fake::Companion companion("Late phone " + std::to_string(::getpid()));
  ASSERT_TRUE(companion.ok());
  ASSERT_TRUE(announcedToAll());
  size_t mark = run->mark();
  {
    LinkPhone gone = phone();
    ASSERT_TRUE(gone.hello("dev-1", "Gone", true));
    ASSERT_TRUE(run->waitUntil([&] { return run->device("dev-1").has_value(); }));
  }
  LinkPhone again = phone();
  ASSERT_TRUE(again.hello("dev-1", "Again"));
  run->pump(5s);
  EXPECT_EQ(run->count(
                [](const JS& m) {
                  const JS* l = m["log"];
                  return l && l->string() && l->string()->starts_with("Wi-Fi: имя устройства");
                },
                mark),
            0u);
  auto d = run->device("dev-1");
  ASSERT_TRUE(d) << "dev-1 is not in the Link's state";
  EXPECT_EQ(jsStr((*d)["name"]), "Again");
}

// The browses for phones' names that reach the mDNS daemon while it lives, from any program:
// dbus-monitor watching the daemon's method calls on the system bus.
class Browses {
 public:
  explicit Browses(const std::string& out) : out_(out) {
    Spawn::Options o;
    o.open(0, "/dev/null", O_RDONLY).open(1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    o.open(2, "/dev/null", O_WRONLY);
    pid_ = Spawn::start("/usr/bin/dbus-monitor",
                        {"--system",
                         "type='method_call',interface='org.freedesktop.Avahi.Server',"
                         "member='ServiceBrowserNew'"},
                        o);
  }
  ~Browses() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // The monitor has taken its place on the bus.
  bool ready(std::chrono::seconds limit = 10s) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
      if (text().find("NameAcquired") != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Browses of the phones' service type seen so far.
  size_t count() const {
    std::istringstream in(text());
    std::string line;
    size_t n = 0;
    bool inCall = false;
    while (std::getline(in, line)) {
      if (!line.starts_with(" "))
        inCall = line.find("member=ServiceBrowserNew") != std::string::npos;
      else if (inCall && line.find("\"_companion-link._tcp\"") != std::string::npos)
        ++n;
    }
    return n;
  }

 private:
  std::string text() const {
    std::ifstream f(out_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::string out_;
  pid_t pid_ = -1;
};

// A stranger of one address says hello as the paired phone (its id is no secret) with
// "auto": 1, waits for its challenge and closes, again and again as fast as the Link answers:
// each lookup the Link starts and ends is a call to the mDNS daemon on its queue. The paired
// phone, asking for its name too, comes back meanwhile: challenged and admitted within half a
// second every time; the Link starts at most one lookup per address each 1.5 s, and the monitor
// sees at least the first of each.
TEST_F(Lookup, AskersClosingInALoopStartFewLookupsAndNeverHoldThePhoneBack) {
  start();
  LinkPhone paired = phone();
  const std::string key = admitNew(paired, "dev-paired", "Given").key;
  ASSERT_TRUE(isHex(key, 64));
  paired.close();
  Browses browses(dir.file("browses.log"));
  ASSERT_TRUE(browses.ready());

  std::atomic<bool> stop{false};
  std::atomic<size_t> asked{0}, answered{0};
  const auto t0 = std::chrono::steady_clock::now();
  // The core reads the Link's lines all along (the test touches `run` no more till the end).
  std::thread core([&] {
    while (!stop) run->pump(20ms);
  });
  std::thread asker([&] {
    while (!stop) {
      LinkPhone s;
      if (!s.connect("127.0.0.1", 47401, 2s, "127.0.1.1")) continue;
      s.hello("dev-paired", "x", true);
      ++asked;
      if (s.readPairing(LinkPhone::CHALLENGE, 2s)) ++answered;
    }
  });
  std::this_thread::sleep_for(1s);
  struct Try {
    double challenged = -1, admitted = -1;
    size_t answeredBefore = 0;
  };
  std::vector<Try> tries;
  for (int i = 0; i < 10; ++i) {
    Try t;
    t.answeredBefore = answered;
    const auto start = std::chrono::steady_clock::now();
    auto since = [&] {
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
          .count();
    };
    LinkPhone back;
    if (back.connect("127.0.0.1", 47401, 500ms) && back.hello("dev-paired", "Given", true))
      if (auto ch = back.readPairing(LinkPhone::CHALLENGE, 500ms)) {
        t.challenged = since();
        back.sendJson(LinkPhone::PROOF,
                      JS::Object{{"h", LinkPhone::proofOf(key, jsStr((*ch)["n"]))}});
        auto st = back.readPairing(LinkPhone::STATUS,
                                   std::chrono::milliseconds(std::max(1, 500 - int(since()))));
        if (st && jsStr((*st)["s"]) == "ok") t.admitted = since();
      }
    tries.push_back(t);
    std::this_thread::sleep_for(300ms);
  }
  // The stranger is still answered once the phone is done: the attack lasted throughout. A
  // loaded machine may hold the Link a moment, which is no end of the loop.
  const size_t before = answered;
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (answered == before && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  const bool stillAnswered = answered > before;
  stop = true;
  asker.join();
  core.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::this_thread::sleep_for(200ms);  // the last browses reach the monitor
  const size_t started = browses.count();

  std::ostringstream s;
  s << "a stranger asking for names in a loop: " << asked << " hellos, " << answered
    << " challenged, in " << secs << " s; " << started << " lookups started; phone challenged/"
    << "admitted in";
  for (const auto& t : tries) s << " " << long(t.challenged) << "/" << long(t.admitted) << " ms";
  std::cout << s.str() << std::endl;
  RecordProperty("figures", s.str());
  for (size_t i = 0; i < tries.size(); ++i) {
    EXPECT_GE(tries[i].admitted, 0) << "try " << i;
    // The loop runs on: the Link answers the stranger between the phone's tries.
    if (i > 0) {
      EXPECT_GT(tries[i].answeredBefore, tries[i - 1].answeredBefore) << "try " << i;
    }
  }
  EXPECT_TRUE(stillAnswered);
  // Each address's first ask finds its turn unspent, so both start a lookup: a monitor that
  // does not see them cannot pass for a Link that starts few.
  EXPECT_GE(started, 2u);
  // Two addresses ask, each at most once a gap and once at the start; browses of other
  // programs on this machine may add a few.
  EXPECT_LE(started, 2 * (1 + size_t(secs / 1.5)) + 6);
}

// The mDNS daemon stuck: the system bus takes the Link's connections and never answers, so
// each of its calls to the daemon (its announcement, the phones' name lookups) would wait for
// the bus's time-out. The paired phone, asking for its name each time, is admitted within
// half a second from the start on, and a SIGTERM ends the Link within two seconds.
TEST_F(Lookup, AStuckDaemonHoldsNeitherThePhoneNorTheEnd) {
  StuckBus bus(dir.file("bus"));
  ASSERT_TRUE(bus.ok());
  start({{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}});
  LinkPhone first = phone();
  const std::string key = admitNew(first, "dev-paired", "Given").key;
  ASSERT_TRUE(isHex(key, 64));
  first.close();
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE("connection " + std::to_string(i + 1));
    const auto t0 = std::chrono::steady_clock::now();
    LinkPhone back;
    ASSERT_TRUE(back.connect("127.0.0.1", 47401, 500ms));
    ASSERT_TRUE(back.hello("dev-paired", "Given", true));
    auto ch = back.readPairing(LinkPhone::CHALLENGE, 500ms);
    ASSERT_TRUE(ch);
    back.sendJson(LinkPhone::PROOF, JS::Object{{"h", LinkPhone::proofOf(key, jsStr((*ch)["n"]))}});
    auto st = back.readPairing(LinkPhone::STATUS, 500ms);
    ASSERT_TRUE(st);
    EXPECT_EQ(jsStr((*st)["s"]), "ok");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    std::this_thread::sleep_for(300ms);
  }
  // The Link's calls reached the stuck bus (its announcement's first).
  EXPECT_GE(bus.taken(), 1);
  const auto t0 = std::chrono::steady_clock::now();
  ::kill(run->pid(), SIGTERM);
  EXPECT_EQ(run->waitExit(10s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}
MAROVEK_RELEASE_TOO(Lookup, AStuckDaemonHoldsNeitherThePhoneNorTheEnd);

}  // namespace
}  // namespace marovek::test
